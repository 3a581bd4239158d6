// libavformat's output over a capture file that this process opened itself, so that a file
// name never goes through libavformat's protocols (no URLs, no pipes, no network). What is
// written before the recording begins (the header) is held in memory; Begin writes it out over
// a file that stood at the name, which is kept to be put back until Keep. Seeks are supported,
// as the extended AVI layout needs them; the owner may also patch the file's bytes directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_file.h"

struct AVIOContext;

class FileOutput {
 public:
  // Null when libavformat's context cannot be made.
  static std::unique_ptr<FileOutput> Create(std::unique_ptr<CaptureFile> file);
  // A file this recording created is removed when the recording never began.
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  AVIOContext* Context() const { return context_; }
  // Writes what was written so far to the file; from now on writes go to the file. False
  // when the file could not take it.
  bool Begin();
  bool Began() const { return began_; }
  // The file holds a readable recording: it stays, and ends where the writes end.
  bool Keep();
  bool Kept() const { return file_->Kept(); }
  // Until Keep: removes the file if this recording created it, or puts back the one that
  // stood at the name.
  void DiscardUnkept();
  // The bytes written before Begin.
  const std::vector<std::uint8_t>& Held() const { return held_; }
  // The file's length as written.
  std::int64_t Size() const { return size_; }
  // Direct access for the owner, with nothing of libavformat's buffered: little-endian
  // 32-bit values written in place, bytes read back, and the file cut to a length.
  bool PatchAt(std::int64_t offset, std::uint32_t value);
  bool PatchBytesAt(std::int64_t offset, const std::uint8_t* data, std::size_t size);
  bool ReadAt(std::int64_t offset, void* data, std::size_t size);
  bool CutTo(std::int64_t end);
  // Why the last write failed: a full disk, or another I/O error.
  CaptureFailure Failure() const;

 private:
  FileOutput() = default;
  static int WritePacket(void* opaque, std::uint8_t* data, int size);
  static std::int64_t Seek(void* opaque, std::int64_t offset, int whence);
  bool WriteAt(const std::uint8_t* data, std::size_t size, std::int64_t offset);

  std::unique_ptr<CaptureFile> file_;
  AVIOContext* context_ = nullptr;
  std::vector<std::uint8_t> held_;  // the file's bytes until it begins
  bool began_ = false;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  int error_ = 0;  // errno of the last failed write
};
