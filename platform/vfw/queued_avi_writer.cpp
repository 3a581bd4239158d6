/*
 * Turns queued items into AviWriter calls on the worker thread: Create sets everything up and
 * starts the worker last, Put sends an item to PutFrame or PutSound, and End closes the file.
 * Sound that comes before the file has its first frame gathers in early_, and writing that frame
 * flushes it. Frames lost before then move the start of both streams, through shift_ for frames
 * and trimLeft_ for sound. Publish copies the writer's counts out for the other thread after a
 * written frame, a failure and the end.
 */
#include "platform/vfw/queued_avi_writer.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include "platform/logging.h"
#include "platform/win32/dib.h"

namespace {

// The file's format for frames encoded here: motion JPEG of the captured size.
std::vector<std::uint8_t> JpegFormat(const BITMAPINFOHEADER& source) {
  // The image size given is that of uncompressed 24-bit rows: 640 x 480 gives 1920 * 480 = 921600
  // bytes.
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
    qCDebug(lcRecording) << "AVI file not begun: the frame format has no header";
    if (failure) *failure = {CaptureError::WriteFailed, "The frames have no format."};
    return nullptr;
  }
  const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
  std::unique_ptr<QueuedAviWriter> writer(new QueuedAviWriter);
  // AviWriter refuses what the file cannot store.
  writer->writer_ =
      AviWriter::Create(std::move(file), jpegQuality > 0 ? JpegFormat(header) : format,
                        microSecPerFrame, failure, sound);
  if (!writer->writer_) return nullptr;
  if (jpegQuality > 0) {
    writer->jpeg_ = std::make_unique<JpegFrameEncoder>(format);
    writer->quality_ = jpegQuality;
  }
  DibLayout layout;
  const char* why = nullptr;
  const std::size_t frameBytes =
      DescribeFormat(format.data(), format.size(), &layout, &why) ? layout.imageBytes : 0;
  writer->periodUs_ = microSecPerFrame;
  if (sound) writer->sound_ = *sound;
  // Last, because from here on Put may run on the worker, and it reads writer_, jpeg_, quality_,
  // periodUs_ and sound_ without a lock.
  writer->StartWorker(frameBytes, sound ? sound->FrameBytes() : 0);
  qCDebug(lcRecording) << "AVI file begun," << writer->QueueFrames() << "frames may wait for it";
  return writer;
}

// Done here and not left to the base: the worker calls this class's Put and End, which need
// writer_ and jpeg_ still alive.
QueuedAviWriter::~QueuedAviWriter() { Finish(); }

bool QueuedAviWriter::Put(const WriteQueue::Item& item) {
  if (item.stream == WriteQueue::Stream::Video) return PutFrame(item);
  const auto* samples = reinterpret_cast<const std::int16_t*>(item.bytes.data());
  const std::size_t values = item.bytes.size() / sizeof(std::int16_t);
  // The file takes sound once its first frame is in it: until then it waits here.
  if (!writer_->Began()) {
    early_.insert(early_.end(), samples, samples + values);
    return true;
  }
  return PutSound(samples, values / sound_.channels);
}

// trimLeft_ is used up over as many blocks as it takes; a block skipped whole succeeds without a
// call to the writer.
bool QueuedAviWriter::PutSound(const std::int16_t* samples, std::size_t frames) {
  const auto skip = std::size_t(std::min<std::int64_t>(trimLeft_, std::int64_t(frames)));
  trimLeft_ -= std::int64_t(skip);
  return frames == skip || writer_->WriteAudio(samples + skip * sound_.channels, frames - skip) ||
         Fail();
}

bool QueuedAviWriter::PutFrame(const WriteQueue::Item& item) {
  const std::uint8_t* data = item.bytes.data();
  std::size_t bytes = item.bytes.size();
  if (jpeg_) {
    VIDEOHDR frame{};
    frame.lpData = const_cast<std::uint8_t*>(data);
    frame.dwBytesUsed = frame.dwBufferLength = DWORD(bytes);
    if (!jpeg_->Encode(frame, quality_)) {
      // Lost like a late frame: its slot stays empty, or, before the file began, goes.
      qCDebug(lcRecording) << "frame" << item.time << "lost: it cannot be made a JPEG picture";
      ++lost_;
      // With slots 0 and 1 lost, shift_ is 2, and the frame of slot 2 is written at 0.
      if (!writer_->Began()) shift_ = item.time + 1;
      return true;
    }
    data = jpeg_->Data();
    bytes = jpeg_->Size();
  }
  // Read before the write, because that write is what makes the file begin.
  const bool first = !writer_->Began();
  if (!writer_->WriteFrame(item.time - shift_, data, bytes)) return Fail();
  if (first && sound_.rate != 0) {
    // Two lost slots of 40000 us at 48000 Hz trim 3840 sample frames; of 5000 waiting in early_,
    // 1160 are written.
    trimLeft_ = std::llround(double(shift_) * periodUs_ * sound_.rate / 1e6);
    const bool written = PutSound(early_.data(), early_.size() / sound_.channels);
    early_.clear();
    if (!written) return false;
  }
  Publish();
  return true;
}

void QueuedAviWriter::Publish() {
  written_ = writer_->FramesWritten();
  began_ = writer_->Began();
}

bool QueuedAviWriter::Fail() {
  // The writer has cut the file back to what is readable in it.
  Publish();
  const CaptureFailure why = writer_->Failure();
  Failed(why ? why : CaptureFailure{CaptureError::WriteFailed, "Writing the file failed."});
  return false;
}

bool QueuedAviWriter::End() {
  // The index and the headers' last word; after a failure, the file as it was cut back.
  const bool ended = writer_->Finish();
  // A failure that Put has already reported is not reported again; only the counts are refreshed.
  if (!ended && !HasFailed()) {
    Fail();
    return false;
  }
  Publish();
  return ended;
}
