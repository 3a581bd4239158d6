// An AVI file written on a worker thread: frames (made motion-JPEG pictures there when asked),
// sound, the headers kept current as the file grows and the index at its end all go through
// one AviWriter that only the worker touches, so that a slow disk or the encoder never holds
// up the thread that hands frames over. What the file promises is AviWriter's: after a failed
// write it ends with the last frame that reached it whole, and a recording that kept no frame
// leaves it as it was.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_chunk.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/vfw/recording_writer.h"
#include "platform/vfw/write_queue.h"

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

  Taken WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes) override;
  bool WriteAudio(const std::int16_t* samples, std::size_t frames) override;
  bool Finish() override;

  bool Began() const override { return began_.load(); }
  CaptureFailure Failure() const override;
  std::int64_t FramesWritten() const override { return written_.load(); }
  std::int64_t FramesLost() const override { return lost_.load(); }
  std::int64_t AudioFramesWritten() const override { return audioFrames_; }
  // How many frames may wait for the worker.
  std::size_t QueueFrames() const { return queue_.Room(); }

 private:
  QueuedAviWriter() = default;
  // On the worker.
  bool Put(const WriteQueue::Item& item);
  bool PutFrame(const WriteQueue::Item& item);
  void End();
  // The file failed: its reason kept for the GUI thread.
  void Failed();

  std::unique_ptr<AviWriter> writer_;
  std::unique_ptr<JpegFrameEncoder> jpeg_;
  int quality_ = 0;
  PcmFormat sound_{0, 0};
  std::vector<std::int16_t> early_;  // sound given before a frame was in the file (worker)
  bool ended_ = false;               // the file's end was written (worker, read after join)
  std::int64_t lastIndex_ = -1;
  std::int64_t audioFrames_ = 0;
  bool finished_ = true;  // until its worker starts

  mutable std::mutex mutex_;
  CaptureFailure failure_;
  std::atomic<bool> began_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> lost_{0};

  WriteQueue queue_;  // last: its worker stops before the rest goes
};
