#include "platform/vfw/queued_avi_writer.h"

#include <QString>
#include <climits>

#include "platform/logging.h"
#include "platform/win32/dib.h"

namespace {

// The file's format for frames encoded here: motion JPEG of the captured size.
std::vector<std::uint8_t> JpegFormat(const BITMAPINFOHEADER& source) {
  const int height = int(RowsOfHeight(source.biHeight));
  return MakeFormatBlock(source.biWidth, height, 24, FOURCC_MJPG,
                         DWORD(DibStride(source.biWidth, 24) * height));
}

}  // namespace

std::unique_ptr<QueuedAviWriter> QueuedAviWriter::Create(std::unique_ptr<CaptureFile> file,
                                                         const std::vector<std::uint8_t>& format,
                                                         DWORD microSecPerFrame, int jpegQuality,
                                                         CaptureFailure* failure,
                                                         const PcmFormat* sound) {
  if (format.size() < sizeof(BITMAPINFOHEADER)) {
    qCDebug(lcRecording) << "AVI file not begun: no frame format";
    if (failure) *failure = {CaptureError::WriteFailed, "The frames have no format."};
    return nullptr;
  }
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
  std::unique_ptr<QueuedAviWriter> writer(new QueuedAviWriter);
  writer->writer_ =
      AviWriter::Create(std::move(file), jpegQuality > 0 ? JpegFormat(*header) : format,
                        microSecPerFrame, failure, sound);
  if (!writer->writer_) return nullptr;
  if (jpegQuality > 0) {
    writer->jpeg_ = std::make_unique<JpegFrameEncoder>(format);
    writer->quality_ = jpegQuality;
  }
  if (sound) writer->sound_ = *sound;
  DibLayout layout;
  const char* why = nullptr;
  const std::size_t frameBytes = DescribeFormat(format.data(), format.size(), &layout, &why)
                                     ? layout.imageBytes
                                     : std::size_t(header->biSizeImage);
  QueuedAviWriter* const w = writer.get();
  writer->finished_ = false;
  writer->queue_.Start(
      WriteQueue::RoomFor(frameBytes), [w](const WriteQueue::Item& item) { return w->Put(item); },
      [w] { w->End(); });
  qCDebug(lcRecording) << "AVI file begun," << writer->queue_.Room() << "frames may wait for it";
  return writer;
}

QueuedAviWriter::~QueuedAviWriter() {
  if (!finished_) Finish();
}

RecordingWriter::Taken QueuedAviWriter::WriteFrame(std::int64_t index, const std::uint8_t* data,
                                                   std::size_t bytes) {
  if (finished_ || failed_.load()) return Taken::Refused;
  if (bytes > std::size_t(INT_MAX) || (bytes != 0 && !data) || index < 0 || index <= lastIndex_) {
    qCDebug(lcRecording) << "frame not written: no frame, too large, or its index" << index
                         << "is not after" << lastIndex_;
    return Taken::Refused;
  }
  lastIndex_ = index;
  if (!queue_.PushFrame(index, data, bytes)) {
    // Failed meanwhile, or full.
    if (failed_.load()) return Taken::Refused;
    qCDebug(lcRecording) << "frame" << index << "dropped: the AVI file's worker is behind";
    return Taken::Dropped;
  }
  return Taken::Queued;
}

bool QueuedAviWriter::WriteAudio(const std::int16_t* samples, std::size_t frames) {
  if (finished_ || failed_.load() || sound_.rate == 0) return false;
  if (frames == 0) return true;
  if (!samples || frames > std::size_t(INT_MAX) / sound_.FrameBytes()) {
    qCDebug(lcRecording) << "sound of" << frames << "frames not written: none, or too long";
    return false;
  }
  if (!queue_.PushSound(audioFrames_, reinterpret_cast<const std::uint8_t*>(samples),
                        frames * sound_.FrameBytes())) {
    return false;
  }
  audioFrames_ += std::int64_t(frames);
  return true;
}

bool QueuedAviWriter::Put(const WriteQueue::Item& item) {
  if (item.stream == WriteQueue::Stream::Video) return PutFrame(item);
  const auto* samples = reinterpret_cast<const std::int16_t*>(item.bytes.data());
  const std::size_t values = item.bytes.size() / sizeof(std::int16_t);
  // The file takes sound once its first frame is in it: until then it waits here.
  if (!writer_->Began()) {
    early_.insert(early_.end(), samples, samples + values);
    return true;
  }
  if (writer_->WriteAudio(samples, values / sound_.channels)) return true;
  Failed();
  return false;
}

bool QueuedAviWriter::PutFrame(const WriteQueue::Item& item) {
  const std::uint8_t* data = item.bytes.data();
  std::size_t bytes = item.bytes.size();
  if (jpeg_) {
    VIDEOHDR frame{};
    frame.lpData = const_cast<std::uint8_t*>(data);
    frame.dwBytesUsed = frame.dwBufferLength = DWORD(bytes);
    if (!jpeg_->Encode(frame, quality_)) {
      // Lost like a late frame: its slot stays empty.
      qCDebug(lcRecording) << "frame" << item.time << "lost: it cannot be made a JPEG picture";
      ++lost_;
      return true;
    }
    data = jpeg_->Data();
    bytes = jpeg_->Size();
  }
  bool ok = writer_->WriteFrame(item.time, data, bytes);
  if (ok && !early_.empty()) {
    ok = writer_->WriteAudio(early_.data(), early_.size() / sound_.channels);
    early_.clear();
  }
  written_ = writer_->FramesWritten();
  began_ = writer_->Began();
  if (!ok) Failed();
  return ok;
}

void QueuedAviWriter::Failed() {
  CaptureFailure why = writer_->Failure();
  if (!why) why = {CaptureError::WriteFailed, "Writing the file failed."};
  qCWarning(lcRecording) << "the AVI file failed:" << why.text;
  {
    std::lock_guard lock(mutex_);
    failure_ = why;
  }
  // The writer has cut the file back to what is readable in it.
  written_ = writer_->FramesWritten();
  began_ = writer_->Began();
  failed_ = true;
}

void QueuedAviWriter::End() {
  // The index and the headers' last word, or, after a failure, the file as it was cut back.
  ended_ = writer_->Finish();
  if (!ended_ && !failed_.load()) Failed();
  written_ = writer_->FramesWritten();
  began_ = writer_->Began();
}

bool QueuedAviWriter::Finish() {
  if (finished_) return false;
  finished_ = true;
  queue_.Close();
  // The worker is gone: what it wrote is this thread's to read.
  audioFrames_ = writer_->AudioFramesWritten();
  return ended_;
}

CaptureFailure QueuedAviWriter::Failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}
