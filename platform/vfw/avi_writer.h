// Writes one video stream to an AVI file: raw frames as captured (DIB rows, YUV) or motion
// JPEG. Frames carry their index on the stream's clock; a gap in the indices is filled with
// empty chunks, so a dropped frame keeps its place in time. Files pass 1 GB in the extended
// (OpenDML) layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/bitmap_records.h"

class AviWriter {
 public:
  // `format` is the frames' header, followed by its colour table for 8 bits and less. Null
  // when the file cannot be created or the format cannot be stored.
  static std::unique_ptr<AviWriter> Create(const std::string& path,
                                           const std::vector<std::uint8_t>& format,
                                           DWORD microSecPerFrame);
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // False when the file could not take the frame (a full disk, an I/O error).
  bool WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes);
  // Writes the index and closes the file; false when that failed. Called by the destructor
  // when not called before.
  bool Finish();

  std::int64_t FramesWritten() const { return written_; }
  std::uint64_t BytesWritten() const { return bytes_; }

 private:
  AviWriter() = default;
  struct Context;
  std::unique_ptr<Context> context_;
  std::vector<std::uint32_t> palette_;
  std::int64_t written_ = 0;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};
