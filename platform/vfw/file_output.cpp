/*
 * Connects libavformat's write and seek callbacks to a capture file through a position and a size
 * kept here. Until Begin, packets land in `held_`; Begin copies that memory to the start of the
 * file, and later packets go to the descriptor at explicit offsets. Patches and reads follow the
 * same switch but leave the position alone. The owner must flush libavformat's buffer before using
 * them, and must call Keep for the file to survive destruction.
 */
#include "platform/vfw/file_output.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/logging.h"

namespace {

// Large enough that a frame of a big raw format goes out in few writes.
constexpr int kBufferBytes = 256 * 1024;

}  // namespace

std::unique_ptr<FileOutput> FileOutput::Create(std::unique_ptr<CaptureFile> file) {
  if (!file) return nullptr;
  std::unique_ptr<FileOutput> output(new FileOutput);
  output->file_ = std::move(file);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer) {
    output->context_ = avio_alloc_context(buffer, kBufferBytes, 1, output.get(), nullptr,
                                          &FileOutput::WritePacket, &FileOutput::Seek);
  }
  if (!output->context_) {
    // The buffer passes to the context only when that is made; av_free accepts null, so a failed
    // allocation ends here too.
    av_free(buffer);
    qCWarning(lcRecording) << "no output context for" << output->file_->Path().c_str();
    return nullptr;  // the destructor removes a file that was created for it
  }
  return output;
}

FileOutput::~FileOutput() {
  DiscardUnkept();
  if (context_) {
    // avio_context_free leaves the buffer alone. It is freed through the context because
    // libavformat may have replaced the one given in Create.
    av_freep(&context_->buffer);
    avio_context_free(&context_);
  }
}

int FileOutput::WritePacket(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<FileOutput*>(opaque);
  if (size < 0) return AVERROR(EINVAL);
  if (!self->began_) {
    const std::size_t end = std::size_t(self->position_) + std::size_t(size);
    // A seek past the end leaves a gap that resize fills with zeros: with 100 bytes held, 10 bytes
    // at position 120 grow it to 130.
    if (self->held_.size() < end) self->held_.resize(end);
    std::memcpy(self->held_.data() + self->position_, data, std::size_t(size));
  } else if (!self->WriteAt(data, std::size_t(size), self->position_)) {
    return AVERROR(self->error_);
  }
  self->position_ += size;
  // Rewriting earlier bytes, as a header update does, must not shrink the size.
  self->size_ = std::max(self->size_, self->position_);
  return size;
}

std::int64_t FileOutput::Seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<FileOutput*>(opaque);
  std::int64_t target;
  // AVSEEK_FORCE is a hint that may be combined with any mode, so it is masked off before
  // comparing.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      // A size query leaves the position where it is.
      return self->size_;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = self->position_ + offset;
      break;
    case SEEK_END:
      target = self->size_ + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  self->position_ = target;
  return target;
}

bool FileOutput::WriteAt(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  // Until Keep, the range about to be overwritten is first handed to Preserve, so that Discard can
  // still undo the recording.
  if (!file_->Kept() && !file_->Preserve(offset, size)) {
    error_ = errno ? errno : EIO;
    return false;
  }
  while (size > 0) {
    const ssize_t written = pwrite(file_->Descriptor(), data, size, off_t(offset));
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error; otherwise the loop could spin without
    // progress.
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      qCWarning(lcRecording) << "writing" << file_->Path().c_str() << "failed:" << strerror(error_);
      return false;
    }
    data += written;
    size -= std::size_t(written);
    offset += written;
  }
  return true;
}

bool FileOutput::Begin() {
  if (began_) return true;
  if (!file_->Begin()) {
    error_ = errno;
    return false;
  }
  began_ = true;
  // `position_` and `size_` stay as they are: after a 2048-byte header the next packet goes to
  // offset 2048, right behind it.
  const bool ok = WriteAt(held_.data(), held_.size(), 0);
  held_.clear();
  held_.shrink_to_fit();
  return ok;
}

bool FileOutput::Keep() { return file_->Keep(size_); }

void FileOutput::DiscardUnkept() {
  if (!file_->Kept()) file_->Discard();
}

bool FileOutput::PatchAt(std::int64_t offset, std::uint32_t value) {
  // Lowest byte first whatever the machine's order: 0x01020304 is stored as 04 03 02 01.
  const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8),
                                 std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  if (!began_) {
    // A patch must lie wholly within the bytes held; it does not extend them.
    if (offset < 0 || std::size_t(offset) + 4 > held_.size()) return false;
    std::memcpy(held_.data() + offset, bytes, 4);
    return true;
  }
  return WriteAt(bytes, 4, offset);
}

bool FileOutput::PatchBytesAt(std::int64_t offset, const std::uint8_t* data, std::size_t size) {
  if (!began_) {
    if (offset < 0 || std::size_t(offset) + size > held_.size()) return false;
    std::memcpy(held_.data() + offset, data, size);
    return true;
  }
  return offset >= 0 && WriteAt(data, size, offset);
}

bool FileOutput::ReadAt(std::int64_t offset, void* data, std::size_t size) {
  if (!began_) {
    if (offset < 0 || std::size_t(offset) + size > held_.size()) return false;
    std::memcpy(data, held_.data() + offset, size);
    return true;
  }
  auto* to = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = pread(file_->Descriptor(), to, size, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    // The file's end counts as failure, though the bytes before it may already have been copied to
    // `data`.
    if (got <= 0) return false;
    to += got;
    size -= std::size_t(got);
    offset += got;
  }
  return true;
}

bool FileOutput::CutTo(std::int64_t end) {
  if (!began_ || end < 0) return false;
  if (ftruncate(file_->Descriptor(), off_t(end)) != 0) {
    qCWarning(lcRecording) << "cutting" << file_->Path().c_str() << "failed:" << strerror(errno);
    return false;
  }
  size_ = end;
  // A position beyond the cut is pulled back, so the next write appends there instead of leaving a
  // hole.
  position_ = std::min(position_, end);
  return true;
}

CaptureFailure FileOutput::Failure() const {
  const QString file = QString::fromLocal8Bit(file_->Path().c_str());
  // `error_` is not cleared by a later successful write, so a failure stays reportable. A file
  // size limit is reported like a full disk.
  switch (error_) {
    case 0:
      return {};
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return {CaptureError::DiskFull, QString("The disk is full: %1 can take no more.").arg(file)};
    default:
      return {CaptureError::WriteFailed,
              QString("Writing %1 failed: %2").arg(file, QString::fromLocal8Bit(strerror(error_)))};
  }
}
