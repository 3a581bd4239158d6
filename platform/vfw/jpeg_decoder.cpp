/*
 * The handle is created once, under the static's thread-safe initialisation; a failed creation is
 * not retried.
 */
#include "platform/vfw/jpeg_decoder.h"

#include <memory>

namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(static_cast<tjhandle>(handle)); }
};

}  // namespace

tjhandle FrameJpegDecoder() {
  static std::unique_ptr<void, TurboJpegDeleter> decoder(tjInitDecompress());
  return static_cast<tjhandle>(decoder.get());
}
