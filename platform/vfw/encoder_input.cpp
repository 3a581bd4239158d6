/*
 * Converts one captured frame into an encoder's picture by one of two routes. Fill first looks for
 * a single libyuv step from the frame's YUV layout to the target; where none fits, ToRows unpacks
 * the frame into `rows_` and FillFromRows converts those rows. The layout and format block are
 * fixed at construction, while `rows_` is scratch memory reused between frames, so one object must
 * not fill two pictures at once.
 */
#include "platform/vfw/encoder_input.h"

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/logging.h"
#include "platform/pixels/convert.h"
#include "platform/pixels/formats.h"

EncoderInput::EncoderInput(const DibLayout& layout, std::vector<std::uint8_t> format)
    : layout_(layout), format_(std::move(format)) {}

// These five targets match the cases of FillFromRows, which is the fallback for each of them; a
// target added here needs a case there too.
bool EncoderInput::Makes(AVPixelFormat target) {
  return target == AV_PIX_FMT_YUV420P || target == AV_PIX_FMT_YUV422P ||
         target == AV_PIX_FMT_NV12 || target == AV_PIX_FMT_YUYV422 || target == AV_PIX_FMT_BGR0;
}

bool EncoderInput::ToRows(const std::uint8_t* bits, std::size_t bytes) {
  // Four bytes a pixel without padding: 640x480 gives a stride of 2560 and a buffer of 1,228,800
  // bytes. FillFromRows computes the same stride, so the two must change together.
  const std::size_t stride = std::size_t(layout_.width) * 4;
  rows_.resize(stride * std::size_t(layout_.height));
  PixelSource source{layout_, format_.data(), bits, bytes};
  PixelTarget target{PixelForm::Bgrx32, rows_.data(),  std::ptrdiff_t(stride), 1,
                     layout_.width,     layout_.height};
  return ConvertPixels(source, target);
}

bool EncoderInput::FillFromRows(AVFrame* p) {
  // libyuv names ARGB after the little-endian word; in memory the bytes run blue, green, red,
  // alpha, which is the order ToRows writes.
  const std::uint8_t* argb = rows_.data();
  const int stride = layout_.width * 4;
  const int w = layout_.width, h = layout_.height;
  switch (p->format) {
    case AV_PIX_FMT_YUV420P:
      return libyuv::ARGBToI420(argb, stride, p->data[0], p->linesize[0], p->data[1],
                                p->linesize[1], p->data[2], p->linesize[2], w, h) == 0;
    case AV_PIX_FMT_YUV422P:
      return libyuv::ARGBToI422(argb, stride, p->data[0], p->linesize[0], p->data[1],
                                p->linesize[1], p->data[2], p->linesize[2], w, h) == 0;
    case AV_PIX_FMT_NV12:
      return libyuv::ARGBToNV12(argb, stride, p->data[0], p->linesize[0], p->data[1],
                                p->linesize[1], w, h) == 0;
    case AV_PIX_FMT_YUYV422:
      return libyuv::ARGBToYUY2(argb, stride, p->data[0], p->linesize[0], w, h) == 0;
    case AV_PIX_FMT_BGR0:
      // BGR0 has the same byte order as the rows, so they are copied, with the stride changed to
      // the picture's own.
      return libyuv::ARGBCopy(argb, stride, p->data[0], p->linesize[0], w, h) == 0;
    default:
      return false;
  }
}

bool EncoderInput::Fill(const std::uint8_t* bits, std::size_t bytes, AVFrame* p) {
  // Nothing here scales, so the picture must have exactly the frame's size.
  if (!bits || p->width != layout_.width || p->height != layout_.height) return false;
  const int w = layout_.width, h = layout_.height;
  const PixelFormatEntry* entry = FindPixelFormat(layout_.compression);
  // Raw YUV goes straight to the target where libyuv has the step; everything else (RGB rows,
  // motion JPEG, the rarer YUV layouts) through 32-bit rows.
  if (entry && IsYuvCompression(layout_.compression)) {
    // The libyuv calls below take no buffer length and would read past the end of a short frame.
    if (bytes < layout_.imageBytes) {
      qCDebug(lcRecording) << "frame of" << bytes << "bytes not encoded: its format needs"
                           << layout_.imageBytes;
      return false;
    }
    const int packedStride = int(layout_.stride);
    const auto target = AVPixelFormat(p->format);
    std::uint8_t* const* d = p->data;
    const int* l = p->linesize;
    // YVYU is left out of both branches and goes through the 32-bit rows, as the direct steps here
    // read just YUY2 and UYVY.
    if (entry->packing == PixelPacking::PackedYuv && entry->order != PackedOrder::Yvyu) {
      const bool yuy2 = entry->order == PackedOrder::Yuy2;
      switch (target) {
        case AV_PIX_FMT_YUV420P:
          return (yuy2 ? libyuv::YUY2ToI420 : libyuv::UYVYToI420)(
                     bits, packedStride, d[0], l[0], d[1], l[1], d[2], l[2], w, h) == 0;
        case AV_PIX_FMT_YUV422P:
          return (yuy2 ? libyuv::YUY2ToI422 : libyuv::UYVYToI422)(
                     bits, packedStride, d[0], l[0], d[1], l[1], d[2], l[2], w, h) == 0;
        case AV_PIX_FMT_NV12:
          if (yuy2)
            return libyuv::YUY2ToNV12(bits, packedStride, d[0], l[0], d[1], l[1], w, h) == 0;
          break;
        case AV_PIX_FMT_YUYV422:
          if (yuy2) {
            // YUYV422 is the same layout as YUY2, so the rows are copied as they are: two bytes a
            // pixel, 1280 for a width of 640.
            libyuv::CopyPlane(bits, packedStride, d[0], l[0], w * 2, h);
            return true;
          }
          break;
        default:
          break;
      }
    } else if (entry->packing != PixelPacking::PackedYuv) {
      const YuvPlanes s = PlanesOf(*entry, w, h, bits);
      const bool semi = entry->packing == PixelPacking::SemiPlanar;
      // This test must come before the two planar YUV420P cases below: they do not check for
      // interleaved chroma themselves and rely on it having returned here.
      if (target == AV_PIX_FMT_YUV420P && semi) {
        return (entry->chromaSwapped ? libyuv::NV21ToI420 : libyuv::NV12ToI420)(
                   s.y, s.yStride, s.u, s.chromaStride, d[0], l[0], d[1], l[1], d[2], l[2], w, h) ==
               0;
      }
      if (target == AV_PIX_FMT_YUV420P && !entry->fullChromaRows) {
        return libyuv::I420Copy(s.y, s.yStride, s.u, s.chromaStride, s.v, s.chromaStride, d[0],
                                l[0], d[1], l[1], d[2], l[2], w, h) == 0;
      }
      if (target == AV_PIX_FMT_YUV420P && entry->fullChromaRows) {
        return libyuv::I422ToI420(s.y, s.yStride, s.u, s.chromaStride, s.v, s.chromaStride, d[0],
                                  l[0], d[1], l[1], d[2], l[2], w, h) == 0;
      }
      if (target == AV_PIX_FMT_YUV422P && entry->fullChromaRows && !semi) {
        return libyuv::I422Copy(s.y, s.yStride, s.u, s.chromaStride, s.v, s.chromaStride, d[0],
                                l[0], d[1], l[1], d[2], l[2], w, h) == 0;
      }
      if (target == AV_PIX_FMT_NV12 && semi && !entry->chromaSwapped) {
        libyuv::CopyPlane(s.y, s.yStride, d[0], l[0], w, h);
        // Chroma is halved both ways, rounding up, with two bytes for each pair: a 641x481 frame
        // has chroma rows of 642 bytes, 241 of them.
        libyuv::CopyPlane(s.u, s.chromaStride, d[1], l[1], ((w + 1) / 2) * 2, (h + 1) / 2);
        return true;
      }
      if (target == AV_PIX_FMT_NV12 && !semi && !entry->fullChromaRows) {
        return libyuv::I420ToNV12(s.y, s.yStride, s.u, s.chromaStride, s.v, s.chromaStride, d[0],
                                  l[0], d[1], l[1], w, h) == 0;
      }
    }
  }
  // Reached by RGB and compressed frames, and by YUV pairs without a direct step, such as UYVY or
  // swapped-chroma frames to NV12.
  if (!ToRows(bits, bytes)) return false;
  return FillFromRows(p);
}
