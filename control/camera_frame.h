// A frame as the camera delivered it: its bytes in the device's own pixel format (packed or
// planar YUV, motion JPEG, RGB rows), the format that says how to read them, and its capture
// time. The frame shares the driver's buffer: while any copy of it lives the driver neither
// writes over nor reuses that buffer. Copies are cheap (one shared reference) and may be kept,
// read and let go on any thread; the frame never changes once made.
#pragma once
// A guard as well: the header is reached both from the tree and from its staged copy.
#ifndef LUMIPIC_CAMERA_FRAME_H
#define LUMIPIC_CAMERA_FRAME_H

#include "platform/public_header_begin.h"

#include <QImage>
#include <QMetaType>
#include <QSize>
#include <QtGlobal>
#include <memory>

namespace Lumipic {

class LUMIPIC_EXPORT CameraFrame {
 public:
  // Compression codes as fourcc() gives them: uncompressed RGB rows are 0 (or 3 with bit
  // masks), everything else is its four characters, the first in the lowest byte.
  static constexpr quint32 kRgb = 0;
  static constexpr quint32 kRgbBitFields = 3;
  static constexpr quint32 FourCC(char a, char b, char c, char d) {
    return quint32(quint8(a)) | quint32(quint8(b)) << 8 | quint32(quint8(c)) << 16 |
           quint32(quint8(d)) << 24;
  }

  CameraFrame();  // null: no frame
  ~CameraFrame();
  CameraFrame(const CameraFrame&);
  CameraFrame& operator=(const CameraFrame&);
  CameraFrame(CameraFrame&&) noexcept;
  CameraFrame& operator=(CameraFrame&&) noexcept;

  bool isNull() const;
  // The pixel format: 'YUY2', 'UYVY', 'YVYU', 'NV12', 'NV21', 'I420', 'YV12', 'Y42B', 'MJPG',
  // or kRgb / kRgbBitFields for RGB rows of bitCount() bits.
  quint32 fourcc() const;
  int bitCount() const;
  QSize size() const;
  // Planes one after the other in memory: 1 for RGB rows, packed YUV and motion JPEG; 2 for
  // NV12 and NV21 (luma, then the interleaved chroma pairs); 3 for the planar formats, in
  // memory order (I420: Y U V; YV12: Y V U). 0 for a null frame.
  int planeCount() const;
  // The first byte of `plane` and the bytes from one of its rows to the next; null and 0 for
  // a plane the frame does not have, and a stride of 0 for motion JPEG. RGB rows may be
  // stored bottom-up (isBottomUp): bits(0) is then the bottom row of the picture.
  const uchar* bits(int plane = 0) const;
  qsizetype stride(int plane = 0) const;
  bool isBottomUp() const;
  // All the frame's bytes (for motion JPEG, the picture's compressed size).
  qsizetype bytes() const;
  // When the device captured the frame, in microseconds since the driver was opened.
  qint64 capturedUs() const;
  // The device's number for the frame, counting every frame it captured; -1 when it does not
  // count.
  qint64 sequence() const;

  // The picture the right way up as 32-bit 0xffRRGGBB pixels (QImage::Format_RGB32), written
  // to `top` with `stride` bytes from one row to the next (at least 4 x width); motion JPEG is
  // decoded, YUV converted. False, with the reason in the log, for a null frame or one that
  // cannot be read (a corrupt JPEG picture, bytes missing).
  bool toRgb32(uchar* top, qsizetype stride) const;
  // The same as a new picture; null when it cannot be read.
  QImage toImage() const;

  // Made by the capture service only.
  class Data;
  explicit CameraFrame(std::shared_ptr<const Data> data);

 private:
  std::shared_ptr<const Data> d_;
};

}  // namespace Lumipic

Q_DECLARE_METATYPE(Lumipic::CameraFrame)

#include "platform/public_header_end.h"

#endif  // LUMIPIC_CAMERA_FRAME_H
