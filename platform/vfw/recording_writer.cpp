/*
 * Takes a recording's frames and sound and passes them to a queue, whose worker hands each item to
 * Put and finally calls End. StartWorker comes first, the writes follow, and Finish closes the
 * queue once. A failure noted through Failed makes later writes refuse their data.
 */
#include "platform/vfw/recording_writer.h"

#include <QString>
#include <climits>

#include "platform/logging.h"

void RecordingWriter::StartWorker(std::size_t frameBytes, std::uint32_t soundFrameBytes) {
  soundFrameBytes_ = soundFrameBytes;
  finished_ = false;
  queue_.Start(
      WriteQueue::RoomFor(frameBytes), [this](const WriteQueue::Item& item) { return Put(item); },
      [this] { ended_ = End(); });
}

RecordingWriter::Taken RecordingWriter::WriteFrame(std::int64_t index, const std::uint8_t* data,
                                                   std::size_t bytes) {
  if (finished_ || failed_.load()) return Taken::Refused;
  if (bytes > std::size_t(INT_MAX) || (bytes != 0 && !data) || index < 0 || index <= lastIndex_) {
    qCDebug(lcRecording) << "frame not written: no frame, too large, or its index" << index
                         << "is not after" << lastIndex_;
    return Taken::Refused;
  }
  // Moved on before the push, so a dropped frame's index is used up and cannot be offered again.
  lastIndex_ = index;
  if (queue_.PushFrame(index, data, bytes)) return Taken::Queued;
  if (failed_.load()) return Taken::Refused;  // failed meanwhile
  qCDebug(lcRecording) << "frame" << index << "dropped: the file's worker is behind";
  return Taken::Dropped;
}

bool RecordingWriter::WriteAudio(const std::int16_t* samples, std::size_t frames) {
  if (finished_ || failed_.load() || soundFrameBytes_ == 0) return false;
  if (frames == 0) return true;
  // Dividing the limit keeps the byte count below from overflowing; the zero test above makes the
  // division valid.
  if (!samples || frames > std::size_t(INT_MAX) / soundFrameBytes_) {
    qCDebug(lcRecording) << "sound of" << frames << "frames not written: none, or too long";
    return false;
  }
  if (!queue_.PushSound(audioFrames_, reinterpret_cast<const std::uint8_t*>(samples),
                        frames * soundFrameBytes_)) {
    return false;
  }
  // Counted only once queued, so refused sound leaves no gap in the positions.
  audioFrames_ += std::int64_t(frames);
  return true;
}

bool RecordingWriter::Finish() {
  if (finished_) return false;
  finished_ = true;
  queue_.Close();  // the worker puts what waits and ends the file
  return ended_;
}

void RecordingWriter::Failed(const CaptureFailure& why) {
  qCWarning(lcRecording) << "the recording's file failed:" << why.text;
  {
    std::lock_guard lock(mutex_);
    failure_ = why;
  }
  // Set after the reason is stored, so a thread that sees the flag finds the reason in Failure.
  failed_ = true;
}

CaptureFailure RecordingWriter::Failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}
