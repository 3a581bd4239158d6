// Writes one video stream to an AVI file: raw frames as captured (DIB rows, YUV) or motion
// JPEG. Frames carry their index on the stream's clock; a gap in the indices is filled with
// empty chunks, so a dropped frame keeps its place in time. Files pass 1 GB in the extended
// (OpenDML) layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_file.h"
#include "platform/win32/bitmap_records.h"

class AviWriter {
 public:
  // The shortest frame period the file keeps, in microseconds: a thousand frames a second is
  // the fastest rate its readers take. Shorter periods are stored as this one.
  static constexpr DWORD kShortestPeriodUs = 1000;

  // `format` is the frames' header, followed by its colour table for 8 bits and less; it is
  // read no further than its size. Null, with `failure` filled in, when the file cannot be
  // opened or the format cannot be stored; the file is then left as it was. `path` is a
  // capture file name (see CaptureFile). Raw rows of a top-down format are written bottom-up,
  // so the file plays the right way up.
  static std::unique_ptr<AviWriter> Create(const std::string& path,
                                           const std::vector<std::uint8_t>& format,
                                           DWORD microSecPerFrame,
                                           CaptureFailure* failure = nullptr);
  // Writes to a file already opened. Until the first frame nothing reaches it: a recording
  // that ends before then leaves a file that stood there as it was, and removes one that was
  // created for it.
  static std::unique_ptr<AviWriter> Create(std::unique_ptr<CaptureFile> file,
                                           const std::vector<std::uint8_t>& format,
                                           DWORD microSecPerFrame,
                                           CaptureFailure* failure = nullptr);
  // True when frames of `format` at this period can be stored.
  static bool CanStore(const std::vector<std::uint8_t>& format, DWORD microSecPerFrame,
                       CaptureFailure* failure = nullptr);
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // False when the file could not take the frame (a full disk, an I/O error; see Failure),
  // or when its index is negative or not after the last frame's. The first frame begins the
  // recording: a file that stood at the name is emptied then.
  bool WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes);
  // Writes the index and closes the file; false when that failed. Called by the destructor
  // when not called before. Without a frame written nothing is: the file stays as it was.
  bool Finish();

  // True once the first frame reached the file.
  bool Began() const;
  // Why the file could not take more: a full disk, or another write error.
  CaptureFailure Failure() const;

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
  std::int64_t lastIndex_ = -1;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};
