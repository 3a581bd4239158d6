// Writes a recording to a Matroska (.mkv) or MP4 (.mp4) file through libavformat, encoding on
// a worker thread of its own so that capture never waits for the encoder: frames wait in a
// short queue, and a frame that finds it full is dropped and counted, as a late frame is.
//
// What each container takes: Matroska raw frames (YUY2, UYVY and I420 as captured, other
// layouts as YUY2), motion JPEG, H.264 and FFV1; MP4 motion JPEG and H.264. Frames captured as
// motion JPEG are kept as they came when raw frames or motion JPEG are asked for.
//
// Surviving a crash: the file is written in self-contained pieces (Matroska clusters,
// fragments of a fragmented MP4) of about a second each, each begun on a key frame and pushed
// to the file when complete, so a file cut off by a killed process plays up to its last second
// (after a power loss, as far as the system had written it back: it is not forced to the disk).
// Like AviWriter, nothing reaches the file before the first frame does.
//
// Streams: the video stream is the first; with a sound format, a sound stream follows it:
// 16-bit PCM as given in Matroska, AAC in MP4 (which keeps no PCM that players read). The
// queue carries each item with its stream and its time on that stream's clock (frame periods,
// sample frames), in the order they were given: the recording gives the sound up to the end of
// each frame after it, so the file has them interleaved by time. Sound is never dropped: only
// frames count against the queue's room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_chunk.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/capture_file.h"
#include "platform/vfw/compression.h"
#include "platform/vfw/recording_writer.h"
#include "platform/vfw/vfw.h"

enum class MediaContainer { Matroska, Mp4 };

class MediaWriter final : public RecordingWriter {
 public:
  // The container a file name asks for, by its extension (any case); none for other names.
  static std::optional<MediaContainer> ContainerFor(const std::string& path);

  // `format` is the frames' format block. Null, with `failure` filled in, when the container
  // cannot hold the codec, the codec's encoder is missing, or the frames cannot be read; the
  // file is then left as it was (or removed when it was made for this recording).
  static std::unique_ptr<MediaWriter> Create(std::unique_ptr<CaptureFile> file,
                                             MediaContainer container,
                                             const std::vector<std::uint8_t>& format,
                                             DWORD microSecPerFrame,
                                             const CompressionSettings& compression,
                                             CaptureFailure* failure = nullptr,
                                             const PcmFormat* sound = nullptr);
  // Finishes the file when Finish was not called.
  ~MediaWriter() override;

  // Frames the encoder could not read are lost, not written (FramesLost); Finish encodes what
  // is queued. Bytes of frames and sound in the file:
  std::uint64_t BytesWritten() const { return bytes_.load(); }
  // The encoder's name ("libx264", "h264_vaapi", "ffv1", "mjpeg" for pictures made here or
  // kept as captured, "rawvideo").
  std::string EncoderName() const { return encoderName_; }
  // The sound stream's codec: "pcm_s16le" or "aac"; empty without sound.
  std::string AudioCodecName() const { return audioCodec_; }

 private:
  struct Context;
  using Item = WriteQueue::Item;
  MediaWriter() = default;
  // On the worker: one item into the file, failing it when it cannot take the item.
  bool Put(const Item& item) override;
  // On the worker: the encoder drained, the file's end written.
  bool End() override;
  // Encodes or copies one frame, or sound, into the file; false when the file failed.
  bool WriteItem(const Item& item);
  bool Mux(struct AVPacket* packet, bool key);
  // Sound: PCM into a packet of its own, or into the AAC encoder's frames; `last` encodes what
  // is left and drains the encoder.
  bool PutSound(const Item& item);
  bool EncodeSound(bool last);
  bool MuxSound(struct AVPacket* packet);
  bool Drain();
  bool FlushPiece();
  void Fail(const CaptureFailure& why);

  std::unique_ptr<Context> context_;
  std::string encoderName_;
  std::string audioCodec_;
  std::atomic<std::uint64_t> bytes_{0};
};
