/*
 * Decodes motion JPEG frames with TurboJPEG, checking the picture's header against the expected
 * size before writing pixels. DecodeJpeg takes the calling thread's decoder from ThreadDecoder,
 * and Failed empties that same slot on an error, so the next call makes a new one. JpegScaledSize
 * picks beforehand a size that DecodeJpeg can be given as its target.
 */
#include "platform/pixels/jpeg.h"

#include <turbojpeg.h>

#include <QSize>
#include <memory>

#include "platform/logging.h"
#include "platform/win32/dib.h"

namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(static_cast<tjhandle>(handle)); }
};

using Decoder = std::unique_ptr<void, TurboJpegDeleter>;

Decoder& ThreadDecoder() {
  thread_local Decoder decoder;
  if (!decoder) decoder.reset(tjInitDecompress());
  return decoder;
}

// A decoder that stopped at an error may keep the state it stopped in, which spoils the next
// frame's header: the next frame gets a new one.
bool Failed(Decoder& decoder, const char* what) {
  // The text belongs to the decoder, so it is logged before the reset.
  qCDebug(lcDecompress) << what << tjGetErrorStr2(decoder.get());
  decoder.reset();
  return false;
}

}  // namespace

bool DecodeJpeg(const std::uint8_t* bits, std::size_t bytes, int width, int height,
                const JpegTarget& target) {
  Decoder& handle = ThreadDecoder();
  tjhandle decoder = handle.get();
  if (!decoder) {
    qCWarning(lcDecompress) << "no JPEG decoder could be made";
    return false;
  }
  if (!bits || bytes == 0 || bytes > kMaxDibBytes) {
    qCDebug(lcDecompress) << "JPEG frame of" << bytes << "bytes refused";
    return false;
  }
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bits);
  const auto size = static_cast<unsigned long>(bytes);
  // The call reports warnings as failures too, so a warning with a usable size is let through.
  if (tjDecompressHeader3(decoder, data, size, &w, &h, &subsampling, &colorspace) != 0 &&
      (tjGetErrorCode(decoder) != TJERR_WARNING || w <= 0 || h <= 0)) {
    return Failed(handle, "JPEG header unreadable:");
  }
  // The target is laid out for the format's size, so a picture of another size is refused before a
  // row is written.
  if (w != width || h != height) {
    qCDebug(lcDecompress) << "JPEG picture of" << w << "x" << h << "in a" << width << "x" << height
                          << "format";
    return false;
  }
  const int pixelFormat = target.rows == JpegRows::Bgr24 ? TJPF_BGR : TJPF_BGRX;
  // The scan limit stops a progressive picture with an excessive number of scans from tying up the
  // thread.
  const int flags = TJFLAG_LIMITSCANS | (target.bottomUp ? TJFLAG_BOTTOMUP : 0);
  // Bottom-up rows start at the last row of memory; the decoder wants the start of memory.
  std::uint8_t* start =
      target.bottomUp ? target.top - std::ptrdiff_t(target.height - 1) * target.stride : target.top;
  if (tjDecompress2(decoder, data, size, start, target.width, target.stride, target.height,
                    pixelFormat, flags) == 0 ||
      tjGetErrorCode(decoder) == TJERR_WARNING) {
    return true;
  }
  return Failed(handle, "JPEG data unreadable:");
}

// For 1280 x 720 drawn at 300 x 200, 1/4 gives 320 x 180, which is too low, so 3/8 wins with 480 x
// 270.
QSize JpegScaledSize(int width, int height, const QSize& drawnAt) {
  QSize best(width, height);
  if (drawnAt.isEmpty() || (drawnAt.width() >= width && drawnAt.height() >= height)) return best;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never larger than the frame
    const QSize scaled(TJSCALED(width, f), TJSCALED(height, f));
    if (scaled.width() >= drawnAt.width() && scaled.height() >= drawnAt.height() &&
        scaled.width() * qint64(scaled.height()) < best.width() * qint64(best.height())) {
      best = scaled;
    }
  }
  return best;
}
