// Writes one video stream to an AVI file, with a sound stream beside it when asked: raw frames
// as captured (DIB rows, YUV) or motion JPEG, and 16-bit PCM interleaved with them as it comes.
// Frames carry their index on the stream's clock; a gap in the indices is filled with empty chunks,
// so a dropped frame keeps its place in time. Files pass 1 GB in the extended (OpenDML) layout.
// While the file grows, its headers' sizes and counts are kept current (about every second of the
// stream, and at each new RIFF segment), so a recording cut off by a crash reads up to its last
// moments; after a power loss, as far as the system had written the file back (it is not forced
// to the disk, which would stall recordings on slow media).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_chunk.h"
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
  // Writes to a file already opened. Until the first frame is readable in it the file is not
  // the recording's: a recording that keeps no frame leaves a file that stood there as it
  // was, and removes one that was created for it. With `audio` the file has a sound stream
  // of that format too (see WriteAudio).
  static std::unique_ptr<AviWriter> Create(std::unique_ptr<CaptureFile> file,
                                           const std::vector<std::uint8_t>& format,
                                           DWORD microSecPerFrame,
                                           CaptureFailure* failure = nullptr,
                                           const PcmFormat* audio = nullptr);
  // True when frames of `format` at this period can be stored.
  static bool CanStore(const std::vector<std::uint8_t>& format, DWORD microSecPerFrame,
                       CaptureFailure* failure = nullptr);
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // False when the file could not take the frame (a full disk, an I/O error; see Failure),
  // or when its index is negative or not after the last frame's. The first frame begins the
  // recording: a file that stood at the name is replaced then. After a failed write the file
  // ends with the last frame that reached it whole, its headers telling so, and takes no more.
  bool WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes);
  // Appends `frames` sample frames of interleaved PCM to the sound stream, right after the
  // sound written before: sample frame n of the stream plays n / rate seconds after the first
  // video frame. False without a sound stream, before the first video frame, or when the
  // file could not take them (it then fails as after a failed frame).
  bool WriteAudio(const std::int16_t* samples, std::size_t frames);
  // Writes the index and closes the file; false when that failed (the file then ends as after
  // a failed write). Called by the destructor when not called before. Without a frame kept
  // nothing is: the file stays as it was.
  bool Finish();

  // True once a frame is readable in the file.
  bool Began() const;
  // Why the file could not take more: a full disk, or another write error.
  CaptureFailure Failure() const;

  // Frames a reader finds in the file, the empty ones for lost frames not counted.
  std::int64_t FramesWritten() const { return written_; }
  // Sample frames in the sound stream.
  std::int64_t AudioFramesWritten() const { return audioFrames_; }
  bool HasAudio() const { return audio_.rate != 0; }
  std::uint64_t BytesWritten() const { return bytes_; }

 private:
  AviWriter() = default;
  struct Context;
  // Where the header keeps what the file's growth changes; -1 for what it lacks.
  struct HeaderFields {
    std::int64_t mainHeader = -1;            // avih's body
    std::int64_t streamHeader = -1;          // the first strh's body
    std::int64_t audioHeader = -1;           // the sound stream's strh body
    std::vector<std::int64_t> superIndexes;  // each stream's super index chunk (its FOURCC)
    std::int64_t totalFrames = -1;           // dmlh's frame count
    std::int64_t movi = -1;                  // the first LIST movi
    std::uint32_t flags = 0;                 // avih's flags as made
  };
  static HeaderFields FindHeaderFields(const std::vector<std::uint8_t>& header);
  // Copies raw rows into `rows_` as the file keeps them; the copy.
  const std::uint8_t* PrepareRows(const std::uint8_t* data);
  // Video frames in the first segment's idx1 index, which lists the sound's chunks too.
  std::uint32_t VideoEntriesOfFirstIndex(std::int64_t at, std::uint32_t bytes);
  // After a chunk reached the file: headers brought up to date when due.
  bool Written(bool due);
  // Brings the headers up to the frames written so far; false when the file cannot take it.
  bool Checkpoint();
  // A write failed: the file is cut back to what is readable in it and takes no more.
  bool Fail();
  void Settle();

  std::unique_ptr<Context> context_;
  std::vector<std::uint32_t> palette_;
  // Raw rows are copied into this buffer when top-down rows are turned over or the padding
  // byte of 32-bit rows is set: bytes per row and per frame.
  std::size_t rowStride_ = 0;
  std::size_t rowBytes_ = 0;
  bool flipRows_ = false;
  bool opaqueRows_ = false;
  std::vector<std::uint8_t> rows_;
  HeaderFields fields_;
  std::int64_t riff_ = 0;       // the RIFF segment being written
  std::int64_t riffMovi_ = -1;  // and its LIST movi
  int closedSegments_ = 0;
  std::uint32_t firstSegmentFrames_ = 0;
  std::int64_t ticksPerCheckpoint_ = 1;
  std::int64_t frameEnd_ = 0;  // the file's length after the last frame written whole
  std::int64_t checkpointEnd_ = 0;
  std::int64_t checkpointFrames_ = 0;
  std::int64_t checkpointIndex_ = 0;
  std::int64_t packets_ = 0;  // chunks on the stream's clock, empty ones included
  std::int64_t written_ = 0;
  std::int64_t lastIndex_ = -1;
  std::uint64_t bytes_ = 0;
  PcmFormat audio_{0, 0};  // rate 0: no sound stream
  std::int64_t audioFrames_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};
