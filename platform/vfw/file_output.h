// libavformat's output over a capture file that this process opened itself, so that a file
// name never goes through libavformat's protocols (no URLs, no pipes, no network). What is
// written before the recording begins (the header) is held in memory; Begin empties a file
// that stood at the name and writes it out. Seeks are supported, as the extended AVI layout
// needs them.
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
  // Replaces what stood in the file by what was written so far; from now on writes go to the
  // file. False when the file could not take it.
  bool Begin();
  bool Began() const { return began_; }
  // Removes the file if this recording created it and it never began; keeps any other.
  void DiscardUnbegun();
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
