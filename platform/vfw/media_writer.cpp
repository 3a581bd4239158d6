/*
 * Turns frames and sound into a Matroska or fragmented MP4 file through libavformat. Create
 * settles how frames are stored, sets up the streams, makes the header and starts the worker;
 * items then pass through Put and WriteItem to Mux, or to PutSound and MuxSound. The file grows in
 * pieces of about a second or more: FlushPiece notes the length and frame count at each boundary,
 * and Fail cuts back to them. The file is kept only once its first frame is in it, so earlier
 * sound waits in memory. End drains the encoders before it writes the trailer.
 */
#include "platform/vfw/media_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <QString>
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/logging.h"
#include "platform/pixels/formats.h"
#include "platform/vfw/encoder_input.h"
#include "platform/vfw/ffmpeg_log.h"
#include "platform/vfw/file_output.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/vfw/matroska_duration.h"
#include "platform/vfw/video_encoder.h"

namespace {

enum class Mode {
  Copy,    // stored as captured: raw YUV, or motion JPEG as it came
  Jpeg,    // each frame encoded as a JPEG picture here
  Encode,  // through a libavcodec encoder
  Pack,    // raw frames made YUY2 first
};

// Only `text` is lowered, and only its ASCII letters, so `end` must be given in lower case:
// "A.MKV" matches ".mkv".
bool EndsWith(const std::string& text, const char* end) {
  const std::size_t n = std::strlen(end);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if (char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != end[i]) return false;
  }
  return true;
}

const char* CodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Raw:
      return "raw frames";
    case VideoCodec::Mjpeg:
      return "motion JPEG";
    case VideoCodec::H264:
      return "H.264";
    case VideoCodec::Ffv1:
      return "FFV1";
  }
  return "?";
}

// FFV1's input for a source: its own chroma layout where there is one, else 32-bit rows.
AVPixelFormat LosslessLayout(const DibLayout& layout) {
  // A format without an entry, or one that is not YUV, becomes BGR0. Packed YUV and layouts with
  // full chroma rows keep chroma for each line as 4:2:2; the other YUV layouts become 4:2:0.
  const PixelFormatEntry* entry = FindPixelFormat(layout.compression);
  if (!entry || !IsYuvCompression(layout.compression)) return AV_PIX_FMT_BGR0;
  const bool fourTwoTwo = entry->packing == PixelPacking::PackedYuv || entry->fullChromaRows;
  return fourTwoTwo ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
}

}  // namespace

// All the state of one file, filled by Create and then used by the writing methods. Picture times
// and piece lengths are counted in ticks, sound times in sample frames. The raw FFmpeg pointers
// are freed by the destructor, which copes with a Context that Create left half filled, since the
// free functions accept null.
struct MediaWriter::Context {
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  std::unique_ptr<FileOutput> output;  // owned here, not by `format`
  std::unique_ptr<VideoEncoder> encoder;
  std::unique_ptr<EncoderInput> input;
  std::unique_ptr<JpegFrameEncoder> jpeg;
  std::vector<std::uint8_t> packed;  // Pack's frame
  Mode mode = Mode::Copy;
  DibLayout layout;
  int quality = 85;
  AVRational tick{1, 30};           // one frame period
  std::int64_t ticksPerPiece = 30;  // a cluster or fragment: about a second
  std::int64_t pieceStart = -1;     // the first tick of the piece being written
  std::int64_t muxed = 0;           // frames handed to the muxer
  std::int64_t flushedEnd = 0;      // the file's length after the last complete piece
  std::int64_t flushedFrames = 0;   // and the frames in it
  std::int64_t endTick = 0;         // where the last frame muxed ends
  std::int64_t durationRoom = -1;   // Matroska: where the header keeps the duration
  // The sound stream, when there is one.
  AVStream* audio = nullptr;
  PcmFormat pcm;
  AVCodecContext* aac = nullptr;      // MP4's encoder
  AVFrame* sound = nullptr;           // its input
  std::vector<std::int16_t> pending;  // sound short of a whole encoder frame
  std::int64_t soundPts = 0;          // the next encoder frame's first sample frame
  std::int64_t primingLeft = 0;       // sample frames still to leave out for the priming
  std::vector<AVPacket*> early;       // sound that came before the first frame was in the file
  ~Context() {
    for (AVPacket*& held : early) av_packet_free(&held);
    av_frame_free(&sound);
    avcodec_free_context(&aac);
    av_frame_free(&picture);
    av_packet_free(&packet);
    if (format) {
      // The I/O context belongs to `output`. Members are destroyed only after this body, so it is
      // still alive here, and it is detached so that freeing the format leaves it alone.
      format->pb = nullptr;
      avformat_free_context(format);
    }
  }
};

std::optional<MediaContainer> MediaWriter::ContainerFor(const std::string& path) {
  if (EndsWith(path, ".mkv")) return MediaContainer::Matroska;
  if (EndsWith(path, ".mp4")) return MediaContainer::Mp4;
  return std::nullopt;
}

std::unique_ptr<MediaWriter> MediaWriter::Create(std::unique_ptr<CaptureFile> file,
                                                 MediaContainer container,
                                                 const std::vector<std::uint8_t>& format,
                                                 DWORD microSecPerFrame,
                                                 const CompressionSettings& compression,
                                                 CaptureFailure* failure, const PcmFormat* sound) {
  RouteFfmpegMessages();
  const bool mkv = container == MediaContainer::Matroska;
  const char* const kind = mkv ? "Matroska" : "MP4";
  // Each early return below goes through here, so the log and the caller's `failure` get the same
  // reason. `failure` may be null.
  auto refuse = [&](CaptureError code, const QString& why) -> std::unique_ptr<MediaWriter> {
    qCWarning(lcRecording) << kind << "file not begun:" << why;
    if (failure) *failure = {code, QString("The recording cannot be begun: %1.").arg(why)};
    return nullptr;  // `file` goes with it, removed again when it was made for it
  };
  if (!file) return refuse(CaptureError::FileCannotBeCreated, "no file");
  if (microSecPerFrame == 0) return refuse(CaptureError::WriteFailed, "a frame period of 0");
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(format.data(), format.size(), &layout, &why)) {
    return refuse(CaptureError::WriteFailed, QString("the frame format is refused: %1").arg(why));
  }
  const bool capturedJpeg = layout.compression == FOURCC_MJPG;
  const DWORD yuv = layout.compression;
  const bool keptRaw =
      yuv == FOURCC_YUY2 || yuv == FOURCC_UYVY || yuv == FOURCC_I420 || yuv == FOURCC_IYUV;

  std::unique_ptr<MediaWriter> writer(new MediaWriter);
  writer->context_ = std::make_unique<Context>();
  Context& c = *writer->context_;
  c.layout = layout;
  c.quality = std::clamp(compression.quality, 1, 100);
  // What the container holds of the codec asked for.
  const VideoCodec codec = compression.codec;
  // JPEG pictures from the camera are stored untouched for both Raw and Mjpeg, with no second
  // lossy step. That is also why Raw from such a source passes the MP4 check below, while Raw from
  // any other source is refused.
  const bool asCaptured = capturedJpeg && (codec == VideoCodec::Raw || codec == VideoCodec::Mjpeg);
  if (!mkv && (codec == VideoCodec::Ffv1 || (codec == VideoCodec::Raw && !capturedJpeg))) {
    return refuse(CaptureError::WriteFailed,
                  QString("an MP4 file cannot hold %1; record them to a Matroska (.mkv) file, "
                          "or choose H.264 or motion JPEG")
                      .arg(CodecName(codec)));
  }
  if (asCaptured) {
    c.mode = Mode::Copy;
  } else if (codec == VideoCodec::Mjpeg) {
    c.mode = Mode::Jpeg;
  } else if (codec == VideoCodec::Raw) {
    // Raw layouts outside the four in keptRaw are converted to YUY2, so a Raw file holds one of a
    // few known pixel layouts.
    c.mode = keptRaw ? Mode::Copy : Mode::Pack;
  } else {
    c.mode = Mode::Encode;
  }

  int num = 0, den = 0;
  // The period in microseconds becomes a reduced fraction of a second: 40000 gives 1/25. The piece
  // length is one second in ticks, rounded up: 25 for 1/25, and 31 for a period of 33333, whose
  // fraction does not reduce.
  av_reduce(&num, &den, std::int64_t(microSecPerFrame), 1000000, INT_MAX);
  c.tick = AVRational{num, den};
  c.ticksPerPiece = std::max<std::int64_t>(1, (std::int64_t(den) + num - 1) / num);

  c.output = FileOutput::Create(std::move(file));
  if (!c.output) return refuse(CaptureError::WriteFailed, "no output for the file");
  if (avformat_alloc_output_context2(&c.format, nullptr, mkv ? "matroska" : "mp4", nullptr) < 0) {
    return refuse(CaptureError::WriteFailed, QString("this system has no %1 writer").arg(kind));
  }
  // Set before the header is written, so libavformat writes through `output` and opens no file of
  // its own.
  c.format->pb = c.output->Context();
  c.stream = avformat_new_stream(c.format, nullptr);
  c.packet = av_packet_alloc();
  if (!c.stream || !c.packet) return refuse(CaptureError::WriteFailed, "out of memory");
  AVCodecParameters* par = c.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->width = layout.width;
  par->height = layout.height;
  par->sample_aspect_ratio = AVRational{1, 1};

  if (c.mode == Mode::Encode) {
    VideoEncoderSettings settings;
    settings.codec = codec;
    settings.width = layout.width;
    settings.height = layout.height;
    settings.timeBase = c.tick;
    settings.lossless = LosslessLayout(layout);
    settings.quality = c.quality;
    settings.bitRateKbps = std::max(0, compression.bitRateKbps);
    // Some containers want the codec's setup data in the file header and not in the stream. The
    // encoder must know this before it is opened, since that is when it makes the data.
    settings.globalHeader = (c.format->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    QString encoderWhy;
    c.encoder = VideoEncoder::Open(settings, &encoderWhy);
    if (!c.encoder) return refuse(CaptureError::WriteFailed, encoderWhy);
    // Copied after the encoder is open, because only then is its setup data there for the header.
    if (avcodec_parameters_from_context(par, c.encoder->Context()) < 0) {
      return refuse(CaptureError::WriteFailed, "the encoder's parameters cannot be kept");
    }
    writer->encoderName_ = c.encoder->Name();
  } else if (c.mode == Mode::Copy && !capturedJpeg) {
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    // IYUV and I420 name the same plane layout, so the file carries one tag for both.
    par->codec_tag = yuv == FOURCC_IYUV ? FOURCC_I420 : yuv;
    par->format = yuv == FOURCC_YUY2   ? AV_PIX_FMT_YUYV422
                  : yuv == FOURCC_UYVY ? AV_PIX_FMT_UYVY422
                                       : AV_PIX_FMT_YUV420P;
    par->bits_per_coded_sample = YuvBitCount(yuv);
    writer->encoderName_ = "rawvideo";
  } else if (c.mode == Mode::Pack) {
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->codec_tag = FOURCC_YUY2;
    par->format = AV_PIX_FMT_YUYV422;
    par->bits_per_coded_sample = 16;
    writer->encoderName_ = "rawvideo";
  } else {
    par->codec_id = AV_CODEC_ID_MJPEG;
    par->format = AV_PIX_FMT_YUVJ422P;
    par->bits_per_coded_sample = 24;
    writer->encoderName_ = "mjpeg";
  }
  // Both modes fill a picture through EncoderInput: Encode in the layout its encoder takes, Pack
  // in YUY2. One picture is allocated here and used again for each frame.
  if (c.mode == Mode::Encode || c.mode == Mode::Pack) {
    const AVPixelFormat input =
        c.mode == Mode::Encode ? c.encoder->InputFormat() : AV_PIX_FMT_YUYV422;
    if (!EncoderInput::Makes(input)) {
      return refuse(CaptureError::WriteFailed, "the encoder takes no picture layout made here");
    }
    c.input = std::make_unique<EncoderInput>(layout, format);
    c.picture = av_frame_alloc();
    if (!c.picture) return refuse(CaptureError::WriteFailed, "out of memory");
    c.picture->format = input;
    c.picture->width = layout.width;
    c.picture->height = layout.height;
    if (av_frame_get_buffer(c.picture, 0) < 0) {
      return refuse(CaptureError::WriteFailed, "out of memory");
    }
  }
  if (c.mode == Mode::Jpeg) c.jpeg = std::make_unique<JpegFrameEncoder>(format);

  // This is a request: avformat_write_header may put its own time base in its place, as the
  // Matroska muxer does with milliseconds. Times are therefore rescaled to the stream's base when
  // packets are muxed.
  c.stream->time_base = c.tick;
  c.stream->avg_frame_rate = av_inv_q(c.tick);
  c.stream->r_frame_rate = c.stream->avg_frame_rate;
  if (sound) {
    // A zero rate would make a time base of 1/0, and zero channels would leave sample frames of no
    // bytes, by which PutSound divides. The upper bound keeps the cast to int below in range.
    if (sound->rate == 0 || sound->channels == 0 || sound->rate > INT_MAX) {
      return refuse(CaptureError::WriteFailed, "the sound has no sample rate or no channels");
    }
    c.pcm = *sound;
    const int rate = int(sound->rate);
    c.audio = avformat_new_stream(c.format, nullptr);
    if (!c.audio) return refuse(CaptureError::WriteFailed, "out of memory");
    AVCodecParameters* sp = c.audio->codecpar;
    if (mkv) {
      sp->codec_type = AVMEDIA_TYPE_AUDIO;
      sp->codec_id = AV_CODEC_ID_PCM_S16LE;
      sp->format = AV_SAMPLE_FMT_S16;
      sp->sample_rate = rate;
      av_channel_layout_default(&sp->ch_layout, sound->channels);
      sp->bits_per_coded_sample = 16;
      sp->block_align = int(sound->FrameBytes());
      sp->bit_rate = std::int64_t(rate) * 8 * sound->FrameBytes();
      writer->audioCodec_ = "pcm_s16le";
    } else {
      const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
      if (!aac) {
        return refuse(CaptureError::WriteFailed,
                      "this system has no AAC encoder for an MP4 file's sound; record to a "
                      "Matroska (.mkv) file, or without sound");
      }
      c.aac = avcodec_alloc_context3(aac);
      if (!c.aac) return refuse(CaptureError::WriteFailed, "out of memory");
      // The encoder takes one plane of floats per channel, so EncodeSound splits and scales the
      // interleaved 16-bit samples.
      c.aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
      c.aac->sample_rate = rate;
      av_channel_layout_default(&c.aac->ch_layout, sound->channels);
      // The rate grows with the channels: stereo gets 192000 bits a second.
      c.aac->bit_rate = 96000 * std::int64_t(sound->channels);
      c.aac->time_base = AVRational{1, rate};
      if (c.format->oformat->flags & AVFMT_GLOBALHEADER) {
        c.aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      }
      c.sound = av_frame_alloc();
      if (avcodec_open2(c.aac, aac, nullptr) < 0 || !c.sound ||
          avcodec_parameters_from_context(sp, c.aac) < 0) {
        return refuse(CaptureError::WriteFailed, "the AAC encoder cannot take this sound");
      }
      c.sound->format = AV_SAMPLE_FMT_FLTP;
      c.sound->sample_rate = rate;
      // An encoder with no fixed frame size reports 0; 1024 samples are used then, and EncodeSound
      // must make the same choice, since this size sets the room in the buffer.
      c.sound->nb_samples = c.aac->frame_size > 0 ? c.aac->frame_size : 1024;
      if (av_channel_layout_copy(&c.sound->ch_layout, &c.aac->ch_layout) < 0 ||
          av_frame_get_buffer(c.sound, 0) < 0) {
        return refuse(CaptureError::WriteFailed, "out of memory");
      }
      // The encoder begins with a priming frame of its own, which a fragmented MP4 has no
      // edit list to hide: as many samples of the sound are left out for it, so that every
      // sample after it plays at its own place.
      c.primingLeft = c.soundPts = std::max(0, c.aac->initial_padding);
      writer->audioCodec_ = "aac";
    }
    c.audio->time_base = AVRational{1, rate};
  }
  AVDictionary* options = nullptr;
  if (mkv) {
    // Cues at the end, clusters pushed out as they are complete (see FlushPiece).
    av_dict_set(&options, "cluster_time_limit", "1000", 0);
    // The header's duration is kept current as the file grows (see FlushPiece), which a
    // checksum over the header would not allow.
    av_dict_set(&options, "write_crc32", "0", 0);
  } else {
    // Fragments where this writer ends them, after a header that needs no index.
    av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
  }
  const int result = avformat_write_header(c.format, &options);
  av_dict_free(&options);
  if (result < 0) return refuse(CaptureError::WriteFailed, "the file's header cannot be made");
  // Header bytes may still sit in avio's buffer when avformat_write_header returns, so a write
  // error can show only after this flush. The flush also hands the whole header to `output` before
  // it is searched for the duration's place.
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) {
    return refuse(CaptureError::WriteFailed, "the file's header cannot be made");
  }
  if (mkv) {
    c.durationRoom = FindMatroskaDurationRoom(c.output->Held());
    if (c.durationRoom < 0) {
      qCWarning(lcRecording) << "the Matroska header has no room for its duration; a file cut "
                                "off before its end will not tell its length";
    }
  }
  // Gives the queue a size to reckon with: the format's own frame size, but at least two bytes a
  // pixel, which is 4147200 bytes at 1920x1080.
  const std::size_t frameBytes =
      std::max<std::size_t>(layout.imageBytes, std::size_t(layout.width) * layout.height * 2);
  // Comes last, because items handled by the worker use the context, which must be complete by
  // then.
  writer->StartWorker(frameBytes, sound ? sound->FrameBytes() : 0);
  qCDebug(lcRecording) << kind << "file begun:" << CodecName(codec) << "by"
                       << writer->encoderName_.c_str() << "," << writer->QueueFrames()
                       << "frames may wait for it";
  return writer;
}

// Finish is called here because context_ is destroyed only after this body, and the last writes
// still need it.
MediaWriter::~MediaWriter() { Finish(); }

bool MediaWriter::Put(const Item& item) {
  if (WriteItem(item)) return true;
  Fail({CaptureError::WriteFailed, "Writing the file failed."});
  return false;
}

// Returns false only when the recording cannot go on, which makes Put call Fail. A frame that
// cannot be converted is counted in lost_ and returns true, so one bad frame does not end the
// file. A picture's time is taken from the item, so a lost frame leaves a gap and later frames
// keep their places.
bool MediaWriter::WriteItem(const Item& item) {
  if (item.stream == WriteQueue::Stream::Sound) return PutSound(item);
  Context& c = *context_;
  AVPacket* packet = c.packet;
  const std::uint8_t* data = item.bytes.data();
  std::size_t bytes = item.bytes.size();
  switch (c.mode) {
    case Mode::Copy:
      // A raw picture has an exact size: a shorter one is lost, and bytes past imageBytes are cut
      // off. Motion JPEG varies from frame to frame and is passed on at its full length.
      if (c.layout.compression != FOURCC_MJPG) {
        if (bytes < c.layout.imageBytes) {
          qCDebug(lcRecording) << "frame of" << bytes << "bytes lost: its format needs"
                               << c.layout.imageBytes;
          ++lost_;
          return true;
        }
        bytes = c.layout.imageBytes;
      }
      break;
    case Mode::Jpeg: {
      VIDEOHDR frame{};
      frame.lpData = const_cast<std::uint8_t*>(data);
      frame.dwBytesUsed = frame.dwBufferLength = DWORD(bytes);
      if (!c.jpeg->Encode(frame, c.quality)) {
        qCDebug(lcRecording) << "frame lost: it cannot be made a JPEG picture";
        ++lost_;
        return true;
      }
      data = c.jpeg->Data();
      bytes = c.jpeg->Size();
      break;
    }
    case Mode::Pack:
    case Mode::Encode:
      // The encoder may still hold a reference to the last picture's buffer. Making the frame
      // writable gives it a new buffer in that case; without this, Fill would overwrite a picture
      // not yet encoded.
      if (av_frame_make_writable(c.picture) < 0 || !c.input->Fill(data, bytes, c.picture)) {
        qCDebug(lcRecording) << "frame lost: it cannot be read into the encoder's picture";
        ++lost_;
        return true;
      }
      if (c.mode == Mode::Pack) {
        // Rows in the picture may be padded for alignment. Copying with an alignment of 1 packs
        // them end to end, as raw video in the file needs: 1280 bytes a row at a width of 640.
        const int size =
            av_image_get_buffer_size(AV_PIX_FMT_YUYV422, c.layout.width, c.layout.height, 1);
        c.packed.resize(std::size_t(std::max(size, 0)));
        if (size <= 0 ||
            av_image_copy_to_buffer(c.packed.data(), size, c.picture->data, c.picture->linesize,
                                    AV_PIX_FMT_YUYV422, c.layout.width, c.layout.height, 1) < 0) {
          ++lost_;
          return true;
        }
        data = c.packed.data();
        bytes = c.packed.size();
        break;
      }
      c.picture->pts = item.time;
      if (!c.encoder->Send(c.picture)) {
        qCDebug(lcRecording) << "frame lost: the encoder refused it";
        ++lost_;
        return true;
      }
      // One picture sent may give no packet, one or several, since an encoder can hold frames
      // back. The loop takes what is ready; packets still held come with later frames or in Drain.
      for (;;) {
        const int got = c.encoder->Receive(packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return true;
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        const bool ok = Mux(packet, key);
        av_packet_unref(packet);
        if (!ok) return false;
      }
  }
  // The packet only borrows the bytes: it has no buffer reference, so the unref at the end frees
  // nothing. They belong to the item, `jpeg` or `packed`, and must stay unchanged until Mux
  // returns. Each such picture stands alone and is therefore marked as a key frame.
  av_packet_unref(packet);
  packet->data = const_cast<std::uint8_t*>(data);
  packet->size = int(bytes);
  packet->pts = packet->dts = item.time;
  packet->duration = 1;
  packet->flags = AV_PKT_FLAG_KEY;
  const bool ok = Mux(packet, true);
  av_packet_unref(packet);
  return ok;
}

// Makes what was muxed so far a point the file can be cut back to. The boundary is noted only
// after the flush and the duration patch have succeeded, so flushedEnd never points into a piece
// that failed.
bool MediaWriter::FlushPiece() {
  Context& c = *context_;
  // Ends the cluster or fragment and pushes it to the file.
  if (av_write_frame(c.format, nullptr) < 0) return false;
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return false;
  if (c.durationRoom >= 0) {
    // With a tick of 1/25 and endTick at 75, this gives 75 * 1 * 1000 / 25 = 3000 milliseconds.
    const double ms = double(c.endTick) * c.tick.num * 1000.0 / c.tick.den;
    const std::array<std::uint8_t, 11> duration = MatroskaDurationElement(ms);
    if (!c.output->PatchBytesAt(c.durationRoom, duration.data(), duration.size())) return false;
  }
  c.flushedEnd = c.output->Size();
  c.flushedFrames = c.muxed;
  written_ = c.muxed;
  return true;
}

// Takes a picture packet whose times are in ticks, from WriteItem or from Drain. Beyond writing
// it, this decides where pieces end and handles the change from a file merely prepared to one that
// is kept.
bool MediaWriter::Mux(AVPacket* packet, bool key) {
  Context& c = *context_;
  const std::int64_t time = packet->pts;
  // A new piece begins on a key frame once the last one holds a second.
  if (key && c.pieceStart >= 0 && time - c.pieceStart >= c.ticksPerPiece) {
    // Flushed before this packet is written, so the key frame opens the new piece. With 25 ticks a
    // piece and a start at 0, a key frame at 24 stays in the old piece and one at 25 begins the
    // next. Frames that are not key frames never end a piece, so sparse key frames make longer
    // ones.
    if (!FlushPiece()) return false;
    c.pieceStart = time;
  }
  if (!c.output->Began() && !c.output->Begin()) return false;
  if (c.pieceStart < 0) c.pieceStart = time;
  packet->stream_index = c.stream->index;
  if (packet->duration == 0) packet->duration = 1;
  // Packets can come in decoding order, with a later one shown earlier, so the furthest end is
  // kept. This must precede the rescaling below, after which the packet's times are no longer in
  // ticks.
  c.endTick = std::max(c.endTick, time + packet->duration);
  av_packet_rescale_ts(packet, c.tick, c.stream->time_base);
  if (av_write_frame(c.format, packet) < 0 || c.format->pb->error < 0) return false;
  ++c.muxed;
  bytes_ += std::uint64_t(packet->size);
  // The first frame is pushed to the file at once: from then on the file is the recording's.
  if (c.muxed == 1) {
    // Sound the encoder gave before it goes beside it.
    for (AVPacket*& held : c.early) {
      // The packet is freed before the result is looked at, and av_packet_free sets its entry to
      // null. After a failure the destructor can therefore walk the whole list without freeing one
      // twice.
      const bool written = av_write_frame(c.format, held) >= 0 && c.format->pb->error >= 0;
      bytes_ += std::uint64_t(held->size);
      av_packet_free(&held);
      if (!written) return false;
    }
    c.early.clear();
    // The order matters: the first frame is pushed out before the file is kept. If the flush
    // fails, the file is still unkept and Fail discards it.
    if (!FlushPiece() || !c.output->Keep()) return false;
    began_ = true;
  }
  return true;
}

// Bytes short of a whole sample frame at the end of an item are ignored: with 4-byte frames, 1922
// bytes count as 480. PCM goes out at once at the item's own time. For AAC the samples gather in
// `pending`, and their times come from the running count in soundPts.
bool MediaWriter::PutSound(const Item& item) {
  Context& c = *context_;
  const std::size_t frames = item.bytes.size() / c.pcm.FrameBytes();
  if (frames == 0) return true;
  if (c.aac) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(item.bytes.data());
    // The priming may span several items. With 1024 samples to leave out and items of 480, the
    // first two are skipped whole and the third loses 64.
    const auto skip = std::size_t(std::min<std::int64_t>(c.primingLeft, std::int64_t(frames)));
    c.primingLeft -= std::int64_t(skip);
    c.pending.insert(c.pending.end(), samples + skip * c.pcm.channels,
                     samples + frames * c.pcm.channels);
    return EncodeSound(false);
  }
  AVPacket* packet = c.packet;
  av_packet_unref(packet);
  packet->data = const_cast<std::uint8_t*>(item.bytes.data());
  packet->size = int(frames * c.pcm.FrameBytes());
  packet->pts = packet->dts = item.time;
  packet->duration = std::int64_t(frames);
  packet->flags = AV_PKT_FLAG_KEY;
  const bool ok = MuxSound(packet);
  av_packet_unref(packet);
  return ok;
}

// Encodes the whole frames in `pending` and keeps the rest for the next call. With 2500 sample
// frames and a size of 1024, two are encoded and 452 stay; with `last` those 452 go as a short
// frame and the encoder is drained. It takes no sound after that, so `last` belongs to End alone.
bool MediaWriter::EncodeSound(bool last) {
  Context& c = *context_;
  const std::size_t channels = c.pcm.channels;
  const std::size_t size = std::size_t(c.aac->frame_size > 0 ? c.aac->frame_size : 1024);
  auto receive = [&] {
    for (;;) {
      const int got = avcodec_receive_packet(c.aac, c.packet);
      if (got < 0) return true;  // wants more, or drained
      const bool ok = MuxSound(c.packet);
      av_packet_unref(c.packet);
      if (!ok) return false;
    }
  };
  std::size_t at = 0;  // sample frames of `pending` encoded
  const std::size_t have = c.pending.size() / channels;
  while (have - at >= size || (last && have > at)) {
    const std::size_t n = std::min(size, have - at);
    // A buffer the encoder still holds is replaced by one of a whole frame's room.
    c.sound->nb_samples = int(size);
    if (av_frame_make_writable(c.sound) < 0) return false;
    c.sound->nb_samples = int(n);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      auto* out = reinterpret_cast<float*>(c.sound->data[ch]);
      // Samples of the channels alternate, so each channel starts at its own offset and steps by
      // the channel count: in stereo, channel 1 of the second 1024-sample frame begins at 2049.
      // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
      const std::int16_t* in = c.pending.data() + at * channels + ch;
      for (std::size_t i = 0; i < n; ++i) out[i] = float(in[i * channels]) / 32768.0f;
    }
    c.sound->pts = c.soundPts;
    // Advanced before the send, so a frame the encoder refuses leaves a gap and later sound keeps
    // its time.
    c.soundPts += std::int64_t(n);
    at += n;
    if (avcodec_send_frame(c.aac, c.sound) < 0) {
      qCDebug(lcRecording) << n << "sample frames lost: the AAC encoder refused them";
      continue;
    }
    if (!receive()) return false;
  }
  c.pending.erase(c.pending.begin(), c.pending.begin() + std::ptrdiff_t(at * channels));
  // A null frame tells the encoder that no more input comes, so it gives up the packets it still
  // holds.
  if (last && avcodec_send_frame(c.aac, nullptr) >= 0 && !receive()) return false;
  return true;
}

bool MediaWriter::MuxSound(AVPacket* packet) {
  Context& c = *context_;
  packet->stream_index = c.audio->index;
  av_packet_rescale_ts(packet, AVRational{1, int(c.pcm.rate)}, c.audio->time_base);
  if (c.muxed == 0) {
    // No frame is in the file yet: the sound waits for the first one.
    AVPacket* held = av_packet_clone(packet);
    if (!held) return false;
    // The clone has its own copy of borrowed data, so it outlives the item. Its stream index and
    // times are already set for the file, and Mux writes it unchanged after the first frame.
    c.early.push_back(held);
    return true;
  }
  if (av_write_frame(c.format, packet) < 0 || c.format->pb->error < 0) return false;
  bytes_ += std::uint64_t(packet->size);
  return true;
}

// Gets out the frames the encoder held back, after a null picture has told it the input is over.
// In a very short recording the first packet of all may come from here, so this can be what makes
// the file kept.
bool MediaWriter::Drain() {
  Context& c = *context_;
  if (!c.encoder) return true;
  if (!c.encoder->Send(nullptr)) return true;
  for (;;) {
    const int got = c.encoder->Receive(c.packet);
    if (got < 0) return true;
    const bool ok = Mux(c.packet, c.packet->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(c.packet);
    if (!ok) return false;
  }
}

// With 80 frames muxed and the last flush at 75, the file is cut to those 75 and written_ says so.
// If the cut itself fails, written_ is left as it was. A reason recorded by `output` is reported
// in place of the caller's general one.
void MediaWriter::Fail(const CaptureFailure& why) {
  Context& c = *context_;
  const CaptureFailure own = c.output->Failure();  // the write's own reason, before the cut
  // The file ends with its last complete piece; a file that never held a frame goes.
  if (!c.output->Kept()) {
    c.output->DiscardUnkept();
    written_ = 0;
  } else if (c.output->CutTo(c.flushedEnd)) {
    written_ = c.flushedFrames;
  }
  Failed(own ? own : why);
}

// The result says whether a file stands, except when the trailer fails or no frame came. After an
// earlier failure the file has already been cut, so no trailer is added to it.
bool MediaWriter::End() {
  Context& c = *context_;
  if (HasFailed()) return c.output->Kept();
  // Both encoders are emptied before Kept is asked, since the drain may mux the first frame, and
  // before the trailer, after which no packet may be written.
  if (!Drain() || (c.aac && !EncodeSound(true))) {
    Fail({CaptureError::WriteFailed, "The end of the file cannot be written."});
    return c.output->Kept();
  }
  if (!c.output->Kept()) {
    // No frame came: the recording never began, and the file stays as it was.
    c.output->DiscardUnkept();
    return true;
  }
  const int result = av_write_trailer(c.format);
  // The trailer's bytes may still be buffered, so the write error is tested after this flush as
  // well as the result.
  avio_flush(c.format->pb);
  if (result < 0 || c.format->pb->error < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result < 0 ? result : c.format->pb->error, text, sizeof text);
    qCWarning(lcRecording) << "the end of the file cannot be written:" << text;
    Fail({CaptureError::WriteFailed, "The end of the file cannot be written."});
    return false;
  }
  // The trailer also closes the last, shorter piece, so the frames muxed since the last FlushPiece
  // now count as written.
  written_ = c.muxed;
  return true;
}
