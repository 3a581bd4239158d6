/*
 * Turns a camera frame into the bytes the capture service takes. ServiceFormatOf settles the
 * target code, bit count, stride and size for a format and delivery; PrepareFrame then leaves the
 * camera's bytes where they are, copies their rows into tighter packing, or converts them through
 * libyuv. Before rows are read, TakeRows measures them against the buffer plane they come from,
 * and a plane that is too small ends the frame as TooShort. No state is kept between calls. The
 * caller owns `out` and must size it with the same format, size and delivery it passes to
 * PrepareFrame.
 */
#include "platform/vfw/drivers/v4l2_pixels.h"

#include <linux/videodev2.h>

#include <libyuv.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/pixels/convert.h"
#include "platform/win32/bitmap_records.h"
#include "platform/win32/dib.h"

namespace {

// Several codes share a kind when their bytes lie alike in memory, so the conversions go by the
// kind and not by the code. The last number counts the buffer planes: NV12 has luma and chroma in
// one buffer, NV12M in two. FindCameraPixelFormat hands out pointers into this table, which stay
// valid for the life of the program.
constexpr CameraPixelFormat kFormats[] = {
    {V4L2_PIX_FMT_YUYV, PixelKind::Yuy2, 1},      {V4L2_PIX_FMT_UYVY, PixelKind::Uyvy, 1},
    {V4L2_PIX_FMT_YVYU, PixelKind::Yvyu, 1},      {V4L2_PIX_FMT_VYUY, PixelKind::Vyuy, 1},
    {V4L2_PIX_FMT_YUV420, PixelKind::I420, 1},    {V4L2_PIX_FMT_YVU420, PixelKind::Yv12, 1},
    {V4L2_PIX_FMT_YUV420M, PixelKind::I420, 3},   {V4L2_PIX_FMT_YVU420M, PixelKind::Yv12, 3},
    {V4L2_PIX_FMT_NV12, PixelKind::Nv12, 1},      {V4L2_PIX_FMT_NV21, PixelKind::Nv21, 1},
    {V4L2_PIX_FMT_NV12M, PixelKind::Nv12, 2},     {V4L2_PIX_FMT_NV21M, PixelKind::Nv21, 2},
    {V4L2_PIX_FMT_NV16, PixelKind::Nv16, 1},      {V4L2_PIX_FMT_NV61, PixelKind::Nv61, 1},
    {V4L2_PIX_FMT_NV16M, PixelKind::Nv16, 2},     {V4L2_PIX_FMT_NV61M, PixelKind::Nv61, 2},
    {V4L2_PIX_FMT_YUV422P, PixelKind::I422, 1},   {V4L2_PIX_FMT_YUV422M, PixelKind::I422, 3},
    {V4L2_PIX_FMT_BGR24, PixelKind::Bgr24, 1},    {V4L2_PIX_FMT_RGB24, PixelKind::Rgb24, 1},
    {V4L2_PIX_FMT_RGB565, PixelKind::Rgb565, 1},  {V4L2_PIX_FMT_RGB555, PixelKind::Rgb555, 1},
    {V4L2_PIX_FMT_XRGB555, PixelKind::Rgb555, 1}, {V4L2_PIX_FMT_BGR32, PixelKind::Bgrx, 1},
    {V4L2_PIX_FMT_ABGR32, PixelKind::Bgrx, 1},    {V4L2_PIX_FMT_XBGR32, PixelKind::Bgrx, 1},
    {V4L2_PIX_FMT_RGB32, PixelKind::Xrgb, 1},     {V4L2_PIX_FMT_ARGB32, PixelKind::Xrgb, 1},
    {V4L2_PIX_FMT_XRGB32, PixelKind::Xrgb, 1},    {V4L2_PIX_FMT_RGBA32, PixelKind::Rgbx, 1},
    {V4L2_PIX_FMT_RGBX32, PixelKind::Rgbx, 1},    {V4L2_PIX_FMT_BGRA32, PixelKind::Xbgr, 1},
    {V4L2_PIX_FMT_BGRX32, PixelKind::Xbgr, 1},    {V4L2_PIX_FMT_GREY, PixelKind::Grey, 1},
    {V4L2_PIX_FMT_MJPEG, PixelKind::Jpeg, 1},     {V4L2_PIX_FMT_JPEG, PixelKind::Jpeg, 1},
};

bool IsPackedYuv(PixelKind kind) {
  return kind == PixelKind::Yuy2 || kind == PixelKind::Uyvy || kind == PixelKind::Yvyu ||
         kind == PixelKind::Vyuy;
}

// Rests on the order of PixelKind, where the YUV kinds come first and I422 ends them. A YUV kind
// added after I422 would be treated as RGB.
bool IsYuv(PixelKind kind) { return kind <= PixelKind::I422; }

// One colour plane of a frame, checked to lie inside its buffer plane.
struct Rows {
  // Points into the camera's buffer without owning it, so it is good only while that buffer stays
  // mapped.
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
};

// The stride the camera gives, or packed rows when it gives none that can hold a row.
std::size_t StrideOr(std::uint32_t given, std::size_t rowBytes) {
  // A 640-pixel YUY2 row takes 1280 bytes: a given stride of 0 or 640 becomes 1280, while 1344 is
  // kept.
  return given >= rowBytes ? given : rowBytes;
}

// `rows` must be at least 1, since rows - 1 is unsigned; PrepareFrame turns away empty sizes
// first. `out` is written only on success.
bool TakeRows(const CameraPlane& plane, std::size_t offset, std::size_t stride,
              std::size_t rowBytes, std::size_t rows, Rows* out) {
  if (!plane.data) return false;
  // The last row counts without its padding, so a buffer that ends right after its pixels still
  // passes. With stride 1344, 1280 bytes a row and 480 rows this is 1344 * 479 + 1280 = 645056
  // bytes, 64 less than 480 full strides.
  const std::size_t need = offset + stride * (rows - 1) + rowBytes;
  if (need > plane.bytes) return false;
  *out = {plane.data + offset, stride};
  return true;
}

// The luma and chroma planes of a planar or semi-planar frame, from one buffer plane (chroma
// after luma, as the camera's stride places them) or from one buffer plane each.
bool TakePlanes(const CameraPixelFormat& format, std::size_t width, std::size_t height,
                const CameraPlane* planes, int planeCount, Rows out[3]) {
  const PixelKind kind = format.kind;
  const bool semi = kind == PixelKind::Nv12 || kind == PixelKind::Nv21 || kind == PixelKind::Nv16 ||
                    kind == PixelKind::Nv61;
  const bool full = kind == PixelKind::Nv16 || kind == PixelKind::Nv61 || kind == PixelKind::I422;
  // Halves round up so that an odd last column or row still has chroma: a 5 x 5 frame in 4:2:0 has
  // 3 x 3 chroma samples. Interleaved rows hold both values of each sample, here 6 bytes.
  const std::size_t chromaWidth = (width + 1) / 2;
  const std::size_t chromaRows = full ? height : (height + 1) / 2;
  const std::size_t chromaRowBytes = semi ? chromaWidth * 2 : chromaWidth;
  const int needed = format.memoryPlanes;
  if (planeCount < needed) return false;
  const std::size_t lumaStride = StrideOr(planes[0].stride, width);
  if (!TakeRows(planes[0], 0, lumaStride, width, height, &out[0])) return false;
  if (needed == 1) {
    // A single buffer comes with the luma stride alone, so the chroma stride is derived: the same
    // for interleaved chroma, half for separate planes. The lower bound matters for odd strides:
    // width 5 with stride 5 would give 5 / 2 = 2, but a chroma row takes 3 bytes.
    const std::size_t chromaStride = std::max(semi ? lumaStride : lumaStride / 2, chromaRowBytes);
    // Luma padding counts here: 640 x 480 with a stride of 704 starts its chroma at 704 * 480 =
    // 337920.
    const std::size_t first = lumaStride * height;
    if (!TakeRows(planes[0], first, chromaStride, chromaRowBytes, chromaRows, &out[1])) {
      return false;
    }
    // Interleaved chroma is complete with out[1], and out[2] stays empty. Otherwise the third
    // plane follows the full rows of the second.
    return semi || TakeRows(planes[0], first + chromaStride * chromaRows, chromaStride,
                            chromaRowBytes, chromaRows, &out[2]);
  }
  for (int i = 1; i < needed; ++i) {
    const std::size_t stride = StrideOr(planes[i].stride, chromaRowBytes);
    if (!TakeRows(planes[i], 0, stride, chromaRowBytes, chromaRows, &out[i])) return false;
  }
  return true;
}

// Copies the pixels without the padding; when outStride is larger than rowBytes, the bytes between
// rows in `out` keep what they held.
void CopyRows(const Rows& in, std::size_t rowBytes, std::size_t rows, std::uint8_t* out,
              std::size_t outStride) {
  for (std::size_t y = 0; y < rows; ++y) {
    std::memcpy(out + y * outStride, in.data + y * in.stride, rowBytes);
  }
}

// The result is YUY2 whichever planar kind comes in. `rows` must have passed TakePlanes for the
// same format; for interleaved chroma rows[2] is empty and is not read.
bool ConvertPlanar(const CameraPixelFormat& format, int width, int height, const Rows rows[3],
                   std::uint8_t* out, int outStride) {
  const PixelKind kind = format.kind;
  const bool full = kind == PixelKind::Nv16 || kind == PixelKind::Nv61 || kind == PixelKind::I422;
  if (kind == PixelKind::Nv12 || kind == PixelKind::Nv21 || kind == PixelKind::Nv16 ||
      kind == PixelKind::Nv61) {
    // libyuv goes from interleaved chroma to YUY2 through separate chroma planes.
    const int chromaWidth = (width + 1) / 2;
    const int chromaRows = full ? height : (height + 1) / 2;
    std::vector<std::uint8_t> u(std::size_t(chromaWidth) * chromaRows),
        v(std::size_t(chromaWidth) * chromaRows);
    // NV21 and NV61 store V before U, so the first output of the split has to go to `v`. Without
    // this, red and blue tints would change places.
    const bool swapped = kind == PixelKind::Nv21 || kind == PixelKind::Nv61;
    libyuv::SplitUVPlane(rows[1].data, int(rows[1].stride), swapped ? v.data() : u.data(),
                         chromaWidth, swapped ? u.data() : v.data(), chromaWidth, chromaWidth,
                         chromaRows);
    // 4:2:2 has a chroma row for each luma row, while 4:2:0 shares one between two, so the two
    // need different converters.
    return full ? libyuv::I422ToYUY2(rows[0].data, int(rows[0].stride), u.data(), chromaWidth,
                                     v.data(), chromaWidth, out, outStride, width, height) == 0
                : libyuv::I420ToYUY2(rows[0].data, int(rows[0].stride), u.data(), chromaWidth,
                                     v.data(), chromaWidth, out, outStride, width, height) == 0;
  }
  // YV12 stores V ahead of U. Once the references are set, the calls below need not care about the
  // order.
  const Rows& u = kind == PixelKind::Yv12 ? rows[2] : rows[1];
  const Rows& v = kind == PixelKind::Yv12 ? rows[1] : rows[2];
  if (kind == PixelKind::I422) {
    return libyuv::I422ToYUY2(rows[0].data, int(rows[0].stride), u.data, int(u.stride), v.data,
                              int(v.stride), out, outStride, width, height) == 0;
  }
  return libyuv::I420ToYUY2(rows[0].data, int(rows[0].stride), u.data, int(u.stride), v.data,
                            int(v.stride), out, outStride, width, height) == 0;
}

// Rows of 16-bit RGB become 24-bit rows one at a time through a small ARGB row.
bool ConvertRgb16(PixelKind kind, int width, int height, const Rows& in, std::uint8_t* out,
                  int outStride) {
  // One row of scratch space serves the whole frame: 640 pixels need 2560 bytes.
  std::vector<std::uint8_t> argb(std::size_t(width) * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = in.data + std::size_t(y) * in.stride;
    // The strides are 0 because each call handles a single row; the loop does the stepping.
    const int r = kind == PixelKind::Rgb565
                      ? libyuv::RGB565ToARGB(src, 0, argb.data(), 0, width, 1)
                      : libyuv::ARGB1555ToARGB(src, 0, argb.data(), 0, width, 1);
    if (r != 0 ||
        libyuv::ARGBToRGB24(argb.data(), 0, out + std::size_t(y) * outStride, 0, width, 1) != 0) {
      return false;
    }
  }
  return true;
}

// Bytes of a pixel as the camera stores it, not as the service gets it. Meant for the RGB kinds
// and grey: YUV and JPEG would fall into the default of 4, so callers must sort them out
// beforehand.
std::size_t BytesPerPixel(PixelKind kind) {
  switch (kind) {
    case PixelKind::Bgr24:
    case PixelKind::Rgb24:
      return 3;
    case PixelKind::Rgb565:
    case PixelKind::Rgb555:
      return 2;
    case PixelKind::Grey:
      return 1;
    default:
      return 4;
  }
}

// A frame in its own planar or semi-planar shape: the planes one after the other, packed as
// DescribeDib lays them out, as they are when the camera packs them so.
FrameOutcome HandOverPlanes(const CameraPixelFormat& format, std::size_t width, std::size_t height,
                            const CameraPlane* planes, int planeCount, const ServiceFormat& service,
                            std::uint8_t* out) {
  Rows rows[3];
  if (!TakePlanes(format, width, height, planes, planeCount, rows)) return FrameOutcome::TooShort;
  const PixelKind kind = format.kind;
  // NV16 and NV61 are not named because they have no code in OwnShapeCode and so never reach this
  // function.
  const bool semi = kind == PixelKind::Nv12 || kind == PixelKind::Nv21;
  const std::size_t chromaWidth = (width + 1) / 2;
  const std::size_t chromaRows = kind == PixelKind::I422 ? height : (height + 1) / 2;
  const std::size_t chromaRowBytes = semi ? chromaWidth * 2 : chromaWidth;
  const int count = semi ? 2 : 3;
  // The frame can stay in place only if one buffer holds it all without gaps. I420 at 640 x 480
  // with strides 640, 320 and 320 and 460800 bytes passes; with a luma stride of 704 it is copied.
  bool packed =
      format.memoryPlanes == 1 && rows[0].stride == width && planes[0].bytes >= service.bytes;
  for (int i = 1; packed && i < count; ++i) packed = rows[i].stride == chromaRowBytes;
  if (packed) return FrameOutcome::AsIs;
  // The planes keep the camera's order, so YV12 still has V before U; its own code tells the
  // reader so. Nothing is written to `out` when the frame was packed already.
  CopyRows(rows[0], width, height, out, width);
  std::uint8_t* at = out + width * height;
  for (int i = 1; i < count; ++i) {
    CopyRows(rows[i], chromaRowBytes, chromaRows, at, chromaRowBytes);
    at += chromaRowBytes * chromaRows;
  }
  return FrameOutcome::Converted;
}

}  // namespace

bool HasOwnShape(const CameraPixelFormat& format) { return OwnShapeCode(format) != 0; }

// A kind yields 0 for one of two reasons: both deliveries are the same for it (YUY2, UYVY, the RGB
// kinds, grey, JPEG), or its layout has no code here and it must be converted (VYUY, NV16, NV61).
DWORD OwnShapeCode(const CameraPixelFormat& format) {
  switch (format.kind) {
    case PixelKind::Yvyu:
      return FOURCC_YVYU;
    case PixelKind::I420:
      return FOURCC_I420;
    case PixelKind::Yv12:
      return FOURCC_YV12;
    case PixelKind::Nv12:
      return FOURCC_NV12;
    case PixelKind::Nv21:
      return FOURCC_NV21;
    case PixelKind::I422:
      return FOURCC_Y42B;
    default:
      return 0;
  }
}

const CameraPixelFormat* FindCameraPixelFormat(std::uint32_t fourcc) {
  for (const CameraPixelFormat& format : kFormats) {
    if (format.fourcc == fourcc) return &format;
  }
  return nullptr;
}

std::string FourccText(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: 0x56595559 reads as YUYV.
    const char c = char((fourcc >> (8 * i)) & 0xff);
    // A byte of 0x80 or more becomes a blank whether char is signed (it is negative, below 0x20)
    // or not (it is above 0x7e).
    text += c >= 0x20 && c < 0x7f ? c : ' ';
  }
  return text;
}

bool RequestNames(const BITMAPINFOHEADER& header, const CameraPixelFormat& format,
                  std::uint32_t fourcc, Delivery delivery) {
  // Compression and bit count do not depend on the size, so 1 x 1 will do.
  const ServiceFormat service = ServiceFormatOf(format, 1, 1, delivery);
  if (service.compression == header.biCompression && service.bitCount == header.biBitCount) {
    return true;
  }
  // Here the code alone decides and the bit count is ignored. A format with its own shape is
  // refused in the usual delivery, so that a request for NV12 is not answered with YUY2. NV16 has
  // none, so its code matches in either delivery and the frames come as YUY2.
  return (delivery == Delivery::Own || !HasOwnShape(format)) && header.biCompression != BI_RGB &&
         (header.biCompression == fourcc ||
          (service.compression == FOURCC_I420 && header.biCompression == FOURCC_IYUV));
}

ServiceFormat ServiceFormatOf(const CameraPixelFormat& format, std::uint32_t width,
                              std::uint32_t height, Delivery delivery) {
  ServiceFormat service;
  const PixelKind kind = format.kind;
  if (const DWORD code = OwnShapeCode(format); code != 0 && delivery == Delivery::Own) {
    service.compression = code;
    service.bitCount = WORD(YuvBitCount(code));
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    // LONG is signed: a larger value would turn negative, and a negative height means a top-down
    // image in a DIB header.
    header.biWidth = LONG(std::min<std::uint32_t>(width, INT32_MAX));
    header.biHeight = LONG(std::min<std::uint32_t>(height, INT32_MAX));
    header.biBitCount = service.bitCount;
    header.biCompression = code;
    DibLayout layout;
    // If the size is refused, stride and bytes stay 0, which PrepareFrame answers with TooShort.
    if (DescribeDib(header, &layout)) {
      service.stride = layout.stride;
      service.bytes = layout.imageBytes;
    }
    return service;
  }
  if (kind == PixelKind::Jpeg) {
    service.bitCount = 24;
    service.compression = FOURCC_MJPG;
    return service;
  }
  if (IsYuv(kind)) {
    service.bitCount = 16;
    service.compression =
        kind == PixelKind::Uyvy || kind == PixelKind::Vyuy ? FOURCC_UYVY : FOURCC_YUY2;
    // Two pixels share four bytes, so an odd width rounds up to a whole pair: 5 pixels take 12
    // bytes.
    service.stride = std::size_t((width + 1) / 2) * 4;
  } else {
    const std::size_t bytes = BytesPerPixel(kind);
    // The 16-bit RGB kinds have two bytes a pixel and widen to 24 bits, as ConvertRgb16 writes
    // them.
    service.bitCount = bytes == 1 ? 8 : bytes == 4 ? 32 : 24;
    service.compression = BI_RGB;
    service.colors = bytes == 1 ? 256 : 0;
    service.stride = DibStride(int(width), service.bitCount);
  }
  service.bytes = service.stride * height;
  return service;
}

FrameOutcome PrepareFrame(const CameraPixelFormat& format, std::uint32_t width,
                          std::uint32_t height, const CameraPlane* planes, int planeCount,
                          std::uint8_t* out, Delivery delivery) {
  // Empty sizes must go before TakeRows subtracts 1 from the row count. JPEG has no fixed frame
  // size to check or convert.
  if (width == 0 || height == 0 || planeCount < 1 || format.kind == PixelKind::Jpeg) {
    return FrameOutcome::TooShort;
  }
  const ServiceFormat service = ServiceFormatOf(format, width, height, delivery);
  if (service.bytes == 0) return FrameOutcome::TooShort;
  const int w = int(width), h = int(height);
  const int outStride = int(service.stride);
  const PixelKind kind = format.kind;
  const bool own = delivery == Delivery::Own && HasOwnShape(format);
  if (own && !IsPackedYuv(kind)) {
    return HandOverPlanes(format, width, height, planes, planeCount, service, out);
  }

  // These kinds lie in a single plane, so further planes are ignored.
  if (IsPackedYuv(kind) || !IsYuv(kind)) {
    const std::size_t rowBytes =
        IsPackedYuv(kind) ? std::size_t((width + 1) / 2) * 4 : width * BytesPerPixel(kind);
    const std::size_t stride = StrideOr(planes[0].stride, rowBytes);
    Rows in;
    if (!TakeRows(planes[0], 0, stride, rowBytes, height, &in)) return FrameOutcome::TooShort;
    // At this point `own` can only mean YVYU, as the planar shapes have already returned. In the
    // usual delivery YVYU goes on to have its chroma swapped.
    const bool sameRows = kind == PixelKind::Yuy2 || kind == PixelKind::Uyvy ||
                          kind == PixelKind::Bgr24 || kind == PixelKind::Bgrx ||
                          kind == PixelKind::Grey || own;
    if (sameRows) {
      // TakeRows lets the last row lack its padding, but a frame left in place must have
      // service.bytes. Two BGR24 rows of 5 pixels at stride 16 pass TakeRows with 31 bytes, yet
      // the service counts 32, so such a frame is copied.
      if (stride == service.stride && planes[0].bytes >= service.bytes) return FrameOutcome::AsIs;
      CopyRows(in, rowBytes, height, out, service.stride);
      return FrameOutcome::Converted;
    }
    // libyuv's names are those of 32-bit words: its "ARGB" is B G R A in memory.
    const int s = int(stride);
    int r = -1;
    switch (kind) {
      case PixelKind::Yvyu:
        r = SwapPackedChroma(in.data, s, out, outStride, w, h, true) ? 0 : -1;
        break;
      case PixelKind::Vyuy:
        r = SwapPackedChroma(in.data, s, out, outStride, w, h, false) ? 0 : -1;
        break;
      case PixelKind::Rgb24:
        r = libyuv::RAWToRGB24(in.data, s, out, outStride, w, h);
        break;
      case PixelKind::Rgb565:
      case PixelKind::Rgb555:
        r = ConvertRgb16(kind, w, h, in, out, outStride) ? 0 : -1;
        break;
      case PixelKind::Xrgb:
        // X R G B in memory, read as a little-endian word, has blue on top, which libyuv calls
        // BGRA. In the same way R G B X is its ABGR and X B G R its RGBA.
        r = libyuv::BGRAToARGB(in.data, s, out, outStride, w, h);
        break;
      case PixelKind::Rgbx:
        r = libyuv::ABGRToARGB(in.data, s, out, outStride, w, h);
        break;
      case PixelKind::Xbgr:
        r = libyuv::RGBAToARGB(in.data, s, out, outStride, w, h);
        break;
      default:
        break;
    }
    // A failed conversion is reported as TooShort too, and `out` may then hold part of a frame.
    return r == 0 ? FrameOutcome::Converted : FrameOutcome::TooShort;
  }

  // What is left are the planar kinds in the usual delivery, and NV16 and NV61 in either.
  Rows rows[3];
  if (!TakePlanes(format, width, height, planes, planeCount, rows)) return FrameOutcome::TooShort;
  return ConvertPlanar(format, w, h, rows, out, outStride) ? FrameOutcome::Converted
                                                           : FrameOutcome::TooShort;
}

// Describes the usual delivery: YVYU and the planar kinds are missing although Delivery::Own can
// pass them on untouched. Even a native format is copied when the camera pads its rows
// differently.
bool NativeShape(const CameraPixelFormat& format) {
  switch (format.kind) {
    case PixelKind::Yuy2:
    case PixelKind::Uyvy:
    case PixelKind::Bgr24:
    case PixelKind::Bgrx:
    case PixelKind::Grey:
    case PixelKind::Jpeg:
      return true;
    default:
      return false;
  }
}
