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
  // The shortest frame period the file keeps, in microseconds: a thousand frames a second is
  // the fastest rate its readers take. Shorter periods are stored as this one.
  static constexpr DWORD kShortestPeriodUs = 1000;

  // `format` is the frames' header, followed by its colour table for 8 bits and less; it is
  // read no further than its size. Null when the file cannot be created or the format cannot
  // be stored. Raw rows of a top-down format are written bottom-up, so the file plays the
  // right way up.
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
  // Top-down raw rows are turned over into this buffer: bytes per row and per frame.
  std::size_t flipStride_ = 0;
  std::size_t flipBytes_ = 0;
  std::vector<std::uint8_t> flipped_;
  std::int64_t written_ = 0;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};
