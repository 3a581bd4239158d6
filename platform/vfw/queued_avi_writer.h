// An AVI file written on a worker thread: frames (made motion-JPEG pictures there when asked),
// sound, the headers kept current as the file grows and the index at its end all go through
// one AviWriter that only the worker touches, so that a slow disk or the encoder never holds
// up the thread that hands frames over. What the file promises is AviWriter's: after a failed
// write it ends with the last frame that reached it whole, and a recording that kept no frame
// leaves it as it was.
#pragma once

#include <memory>
#include <vector>

#include "platform/audio/audio_chunk.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/vfw/recording_writer.h"

class QueuedAviWriter final : public RecordingWriter {
 public:
  // `format` describes the frames handed over. With `jpegQuality` (1 to 100) each is encoded
  // as a motion-JPEG picture of that quality; with 0 it is written as it came. Null, with
  // `failure` filled in, when AviWriter refuses the file or the format.
  static std::unique_ptr<QueuedAviWriter> Create(std::unique_ptr<CaptureFile> file,
                                                 const std::vector<std::uint8_t>& format,
                                                 DWORD microSecPerFrame, int jpegQuality,
                                                 CaptureFailure* failure = nullptr,
                                                 const PcmFormat* sound = nullptr);
  // Finishes the file when Finish was not called.
  ~QueuedAviWriter() override;

 private:
  QueuedAviWriter() = default;
  // On the worker.
  bool Put(const WriteQueue::Item& item) override;
  bool End() override;
  bool PutFrame(const WriteQueue::Item& item);
  bool PutSound(const std::int16_t* samples, std::size_t frames);
  // The writer's counts, for the GUI thread.
  void Publish();
  bool Fail();

  std::unique_ptr<AviWriter> writer_;
  std::unique_ptr<JpegFrameEncoder> jpeg_;
  int quality_ = 0;
  DWORD periodUs_ = 0;
  PcmFormat sound_{0, 0};
  std::vector<std::int16_t> early_;  // sound given before a frame was in the file
  // Frames lost before the file began: the file's clock starts after them, and so does its
  // sound, which leaves out the sample frames of their slots.
  std::int64_t shift_ = 0;
  std::int64_t trimLeft_ = 0;
};
