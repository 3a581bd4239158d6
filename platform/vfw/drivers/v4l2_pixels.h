// How each camera pixel format reaches the capture service. Formats the service knows (YUY2,
// UYVY, YVYU, NV12, NV21, I420, YV12, Y42B, 24-bit rows, 32-bit rows, grey levels, motion JPEG)
// are handed over as they are when the camera packs them as the service does; every other
// format, and every frame the camera pads differently, is converted through libyuv or copied
// into the service's packing. Most YUV formats have two deliveries: their own shape (planar
// frames stay planar: 12 bits a pixel, 25% less than YUY2 in a recording) and the usual one,
// YUY2 or UYVY, which every reader of 16-bit YUV takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/bitmap_records.h"
#include "platform/win32/win_types.h"

enum class PixelKind {
  Yuy2,   // Y0 U Y1 V
  Uyvy,   // U Y0 V Y1
  Yvyu,   // Y0 V Y1 U, handed over as YUY2
  Vyuy,   // V Y0 U Y1, handed over as UYVY
  I420,   // Y, U, V planes, 4:2:0
  Yv12,   // Y, V, U planes, 4:2:0
  Nv12,   // Y plane, interleaved U V plane, 4:2:0
  Nv21,   // Y plane, interleaved V U plane, 4:2:0
  Nv16,   // Y plane, interleaved U V plane, 4:2:2
  Nv61,   // Y plane, interleaved V U plane, 4:2:2
  I422,   // Y, U, V planes, 4:2:2
  Bgr24,  // B G R: a 24-bit DIB's rows
  Rgb24,  // R G B
  Rgb565,
  Rgb555,
  Bgrx,  // B G R X in memory: a 32-bit DIB's rows
  Xrgb,  // X R G B
  Rgbx,  // R G B X
  Xbgr,  // X B G R
  Grey,
  Jpeg,
};

struct CameraPixelFormat {
  std::uint32_t fourcc;
  PixelKind kind;
  int memoryPlanes;  // separate buffers per frame (the "M" formats of multi-planar devices)
};

// The format's entry, or null when its frames cannot be shown.
const CameraPixelFormat* FindCameraPixelFormat(std::uint32_t fourcc);
// Whether frames of `format` are handed on as they come: the shapes the capture service takes
// without converting a row.
bool NativeShape(const CameraPixelFormat& format);
// The four characters of a code, with blanks for what cannot be printed.
std::string FourccText(std::uint32_t fourcc);

// Which of a camera format's shapes the service gets.
enum class Delivery {
  Usual,  // YUV as YUY2 or UYVY, RGB as 24 or 32-bit rows
  Own,    // the format's own shape where the service knows it, the usual one otherwise
};

// True when the service knows the format's own shape (its Own delivery is not the Usual one).
bool HasOwnShape(const CameraPixelFormat& format);
// The code a request for the format's own shape names (I420 for YU12...): 0 without one.
DWORD OwnShapeCode(const CameraPixelFormat& format);

// The frames as the capture service sees them.
struct ServiceFormat {
  WORD bitCount = 0;
  DWORD compression = 0;
  std::size_t stride = 0;  // of the first plane; 0 for motion JPEG
  std::size_t bytes = 0;   // of an uncompressed frame
  int colors = 0;          // grey levels in the colour table
};
ServiceFormat ServiceFormatOf(const CameraPixelFormat& format, std::uint32_t width,
                              std::uint32_t height, Delivery delivery = Delivery::Usual);

// Whether a request for frames of `header` names the camera format `format` (code `fourcc`) in
// `delivery`: by the service's shape of it (its compression and bit count), or, for YUV, by the
// format's own code or I420's other name, which ask for its own shape whatever the bit count
// says (a format without a shape of its own in the service comes converted).
bool RequestNames(const BITMAPINFOHEADER& header, const CameraPixelFormat& format,
                  std::uint32_t fourcc, Delivery delivery);

// One buffer plane of a frame: where it is mapped, the bytes it holds, the camera's stride.
struct CameraPlane {
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  std::uint32_t stride = 0;  // bytesperline; 0 or too small means packed rows
};

enum class FrameOutcome {
  AsIs,       // the first plane's bytes are the frame as the service sees it
  Converted,  // the frame was written to `out`
  TooShort,   // the planes hold less than a frame of this size: nothing to show
};

// Makes an uncompressed frame ready for the service. `out` must hold ServiceFormatOf's bytes.
FrameOutcome PrepareFrame(const CameraPixelFormat& format, std::uint32_t width,
                          std::uint32_t height, const CameraPlane* planes, int planeCount,
                          std::uint8_t* out, Delivery delivery = Delivery::Usual);
