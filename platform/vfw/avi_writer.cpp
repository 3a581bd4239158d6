#include "platform/vfw/avi_writer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/ffmpeg_log.h"
#include "platform/vfw/file_output.h"
#include "platform/win32/dib.h"

struct AviWriter::Context {
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVStream* audio = nullptr;  // the sound stream, when there is one
  AVPacket* packet = nullptr;
  std::unique_ptr<FileOutput> output;  // the file's output, owned here, not by `format`
  ~Context() {
    av_packet_free(&packet);
    if (format) {
      format->pb = nullptr;
      avformat_free_context(format);
    }
  }
};

namespace {

// A RIFF segment the muxer ends once it passes this length, for a new one.
constexpr std::int64_t kSegmentBytes = std::int64_t(1) << 30;
constexpr std::uint32_t kHasIndex = 0x10;  // avih: the file has an idx1 index
constexpr std::uint32_t kOpenSize = 0xffffffffu;

std::uint32_t FourCC(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
         std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

std::uint32_t Le32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
         std::uint32_t(at[3]) << 24;
}

// How frames of a format are stored: codec, tag and pixel layout.
bool Describe(const BITMAPINFOHEADER& header, AVCodecParameters* par) {
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->width = header.biWidth;
  par->height = std::abs(header.biHeight);
  switch (header.biCompression) {
    case FOURCC_MJPG:
      par->codec_id = AV_CODEC_ID_MJPEG;
      par->codec_tag = FOURCC_MJPG;
      par->format = AV_PIX_FMT_YUVJ422P;
      par->bits_per_coded_sample = 24;
      return true;
    case FOURCC_YUY2:
    case FOURCC_UYVY:
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->codec_tag = header.biCompression;
      par->format = header.biCompression == FOURCC_YUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422;
      par->bits_per_coded_sample = 16;
      return true;
    // Raw YUV under its own code; readers swap YV12's chroma planes themselves.
    case FOURCC_YVYU:
    case FOURCC_Y42B:
    case FOURCC_NV12:
    case FOURCC_NV21:
    case FOURCC_I420:
    case FOURCC_IYUV:
    case FOURCC_YV12:
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->codec_tag = header.biCompression;
      par->format = header.biCompression == FOURCC_YVYU   ? AV_PIX_FMT_YVYU422
                    : header.biCompression == FOURCC_Y42B ? AV_PIX_FMT_YUV422P
                    : header.biCompression == FOURCC_NV12 ? AV_PIX_FMT_NV12
                    : header.biCompression == FOURCC_NV21 ? AV_PIX_FMT_NV21
                                                          : AV_PIX_FMT_YUV420P;
      par->bits_per_coded_sample = YuvBitCount(header.biCompression);
      return true;
    case BI_RGB:
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->codec_tag = 0;
      par->bits_per_coded_sample = header.biBitCount;
      switch (header.biBitCount) {
        case 8:
          par->format = AV_PIX_FMT_PAL8;
          return true;
        case 16:
          par->format = AV_PIX_FMT_RGB555LE;
          return true;
        case 24:
          par->format = AV_PIX_FMT_BGR24;
          return true;
        case 32:
          // As the AVI muxer labels 32-bit rows; their padding byte is written as 0xFF.
          par->format = AV_PIX_FMT_BGRA;
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<AviWriter> AviWriter::Create(const std::string& path,
                                             const std::vector<std::uint8_t>& format,
                                             DWORD microSecPerFrame, CaptureFailure* failure) {
  if (!CanStore(format, microSecPerFrame, failure)) return nullptr;
  std::unique_ptr<CaptureFile> file = CaptureFile::Open(path, failure);
  if (!file) return nullptr;
  return Create(std::move(file), format, microSecPerFrame, failure);
}

bool AviWriter::CanStore(const std::vector<std::uint8_t>& format, DWORD microSecPerFrame,
                         CaptureFailure* failure) {
  RouteFfmpegMessages();
  auto refuse = [&](const QString& why) {
    qCDebug(lcRecording) << "AVI file not begun:" << why;
    if (failure) {
      *failure = {CaptureError::WriteFailed,
                  QString("The recording cannot store these frames: %1.").arg(why)};
    }
    return false;
  };
  if (microSecPerFrame == 0) return refuse("a frame period of 0");
  // The format is read no further than its real size.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(format.data(), format.size(), &layout, &why)) {
    return refuse(QString("format refused: %1").arg(why));
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, format.data(), sizeof header);
  AVCodecParameters* par = avcodec_parameters_alloc();
  const bool described = par && Describe(header, par);
  avcodec_parameters_free(&par);
  if (!described) {
    return refuse(QString("frames of compression %1 at %2 bits cannot be stored")
                      .arg(header.biCompression, 0, 16)
                      .arg(header.biBitCount));
  }
  return true;
}

std::unique_ptr<AviWriter> AviWriter::Create(std::unique_ptr<CaptureFile> file,
                                             const std::vector<std::uint8_t>& format,
                                             DWORD microSecPerFrame, CaptureFailure* failure,
                                             const PcmFormat* audio) {
  // Whatever fails from here on leaves the file as it was (or removes it when it was made for
  // this recording): nothing reaches it before the first frame.
  if (!file || !CanStore(format, microSecPerFrame, failure)) return nullptr;
  DibLayout layout;
  DescribeFormat(format.data(), format.size(), &layout, nullptr);
  BITMAPINFOHEADER header;
  std::memcpy(&header, format.data(), sizeof header);

  std::unique_ptr<AviWriter> writer(new AviWriter);
  writer->context_ = std::make_unique<Context>();
  Context& c = *writer->context_;
  auto fail = [&](const char* what) -> std::unique_ptr<AviWriter> {
    qCWarning(lcRecording) << "the AVI file cannot be begun:" << what;
    if (failure) {
      *failure = {CaptureError::WriteFailed,
                  QString("The recording cannot be begun: %1.").arg(what)};
    }
    return nullptr;
  };
  c.output = FileOutput::Create(std::move(file));
  if (!c.output) return fail("no output for the file");
  if (avformat_alloc_output_context2(&c.format, nullptr, "avi", nullptr) < 0) {
    return fail("no AVI muxer");
  }
  c.format->pb = c.output->Context();
  c.stream = avformat_new_stream(c.format, nullptr);
  c.packet = av_packet_alloc();
  if (!c.stream || !c.packet || !Describe(header, c.stream->codecpar)) return fail("out of memory");
  if (audio) {
    if (audio->rate == 0 || audio->channels == 0) return fail("a sound format without samples");
    c.audio = avformat_new_stream(c.format, nullptr);
    if (!c.audio) return fail("out of memory");
    AVCodecParameters* par = c.audio->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->codec_tag = 1;  // WAVE_FORMAT_PCM
    par->sample_rate = int(audio->rate);
    av_channel_layout_default(&par->ch_layout, audio->channels);
    par->bits_per_coded_sample = 16;
    par->block_align = int(audio->FrameBytes());
    par->bit_rate = std::int64_t(audio->rate) * audio->FrameBytes() * 8;
    c.audio->time_base = AVRational{1, int(audio->rate)};
    writer->audio_ = *audio;
  }
  if (microSecPerFrame < kShortestPeriodUs) {
    qCDebug(lcRecording) << "frame period of" << microSecPerFrame << "us stored as"
                         << kShortestPeriodUs << "us";
    microSecPerFrame = kShortestPeriodUs;
  }
  // One tick of the stream's clock is one frame period. A period that is a whole number of
  // frames a second, truncated or rounded to microseconds, is stored as that rate; any other
  // as the reduced fraction of a second (every period up to 2^32 - 1 us has one that fits).
  const long long perSecond = std::llround(1e6 / double(microSecPerFrame));
  if (perSecond > 0 && (1000000 / perSecond == microSecPerFrame ||
                        std::llround(1e6 / double(perSecond)) == microSecPerFrame)) {
    c.stream->time_base = AVRational{1, int(perSecond)};
  } else {
    int num = 0, den = 0;
    av_reduce(&num, &den, std::int64_t(microSecPerFrame), 1000000, INT_MAX);
    c.stream->time_base = AVRational{num, den};
  }
  // Headers are brought up to date about once a second of the stream.
  writer->ticksPerCheckpoint_ = std::max<std::int64_t>(
      1, (std::int64_t(c.stream->time_base.den) + c.stream->time_base.num - 1) /
             c.stream->time_base.num);
  c.stream->avg_frame_rate = av_inv_q(c.stream->time_base);
  c.stream->r_frame_rate = c.stream->avg_frame_rate;

  if (header.biCompression == BI_RGB && header.biBitCount == 8) {
    writer->palette_.assign(256, 0xff000000u);
    for (int i = 0; i < layout.colorsPresent; ++i) {
      RGBQUAD q;
      std::memcpy(&q, format.data() + layout.colorsOffset + 4 * std::size_t(i), 4);
      writer->palette_[std::size_t(i)] =
          0xff000000u | std::uint32_t(q.rgbRed) << 16 | std::uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
    }
  }
  // Raw rows are stored bottom-up, as the file says; top-down frames are turned over. The
  // padding byte of 32-bit rows is made opaque: readers take these rows for BGRA.
  writer->flipRows_ = IsRgbDib(layout) && !layout.bottomUp;
  writer->opaqueRows_ = header.biCompression == BI_RGB && header.biBitCount == 32;
  if (writer->flipRows_ || writer->opaqueRows_) {
    writer->rowStride_ = layout.stride;
    writer->rowBytes_ = layout.imageBytes;
    writer->rows_.resize(writer->rowBytes_);
  }
  AVDictionary* options = nullptr;
  // DIB rows run bottom-up, and are stored so.
  av_dict_set(&options, "flipped_raw_rgb", "1", 0);
  const int result = avformat_write_header(c.format, &options);
  av_dict_free(&options);
  if (result < 0) return fail("the header cannot be made");
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return fail("the header cannot be made");
  writer->fields_ = FindHeaderFields(c.output->Held());
  writer->riffMovi_ = writer->fields_.movi;
  if (writer->fields_.movi < 0 || writer->fields_.mainHeader < 0 ||
      writer->fields_.streamHeader < 0 || (audio && writer->fields_.audioHeader < 0)) {
    qCWarning(lcRecording) << "the AVI header has no place for its sizes and counts; a file cut "
                              "off before its end will not tell its length";
  }
  return writer;
}

AviWriter::HeaderFields AviWriter::FindHeaderFields(const std::vector<std::uint8_t>& header) {
  HeaderFields fields;
  const std::uint8_t* bytes = header.data();
  const std::int64_t size = std::int64_t(header.size());
  if (size < 12 || Le32(bytes) != FourCC("RIFF") || Le32(bytes + 8) != FourCC("AVI ")) {
    return fields;
  }
  // The chunks of one list, and of the lists in it that matter here.
  auto walk = [&](auto& self, std::int64_t at, std::int64_t end, bool inStream) -> void {
    while (at + 8 <= end && fields.movi < 0) {
      const std::uint32_t id = Le32(bytes + at);
      const std::uint32_t length = Le32(bytes + at + 4);
      const std::int64_t body = at + 8;
      if (id == FourCC("LIST") && body + 4 <= end) {
        const std::uint32_t type = Le32(bytes + body);
        if (type == FourCC("movi")) {
          fields.movi = at;
          return;
        }
        if (type == FourCC("hdrl") || type == FourCC("strl")) {
          self(self, body + 4, std::min(end, body + std::int64_t(length)), type == FourCC("strl"));
        }
      } else if (id == FourCC("avih") && length >= 16 && body + 16 <= end) {
        fields.mainHeader = body;
        fields.flags = Le32(bytes + body + 12);
      } else if (id == FourCC("strh") && length >= 36 && body + 36 <= end) {
        if (fields.streamHeader < 0) {
          fields.streamHeader = body;
        } else if (fields.audioHeader < 0 && Le32(bytes + body) == FourCC("auds")) {
          fields.audioHeader = body;
        }
      } else if ((id == FourCC("JUNK") || id == FourCC("indx")) && body + 24 <= end) {
        // The space kept for a stream's super index (four longs an entry, an index of
        // indexes), or the one kept for the extended header's frame count.
        if (inStream && bytes[body] == 4 && bytes[body + 1] == 0 && bytes[body + 3] == 0) {
          fields.superIndexes.push_back(at);
        } else if (Le32(bytes + body) == FourCC("odml") &&
                   Le32(bytes + body + 4) == FourCC("dmlh")) {
          fields.totalFrames = body + 12;
        }
      }
      if (length == kOpenSize) return;
      at = body + std::int64_t(length) + (length & 1);
    }
  };
  walk(walk, 12, size, false);
  return fields;
}

bool AviWriter::Checkpoint() {
  FileOutput& out = *context_->output;
  const std::int64_t end = frameEnd_;
  if (fields_.movi < 0) return true;  // nothing known to keep current
  // Segments the muxer ended since: each is complete, with its own sizes.
  for (;;) {
    std::uint8_t size[4];
    if (!out.ReadAt(riff_ + 4, size, sizeof size)) return false;
    const std::uint32_t length = Le32(size);
    if (length == kOpenSize) break;
    const std::int64_t next = riff_ + 8 + std::int64_t(length) + (length & 1);
    std::uint8_t head[24];
    if (next + 24 > end || !out.ReadAt(next, head, sizeof head) || Le32(head) != FourCC("RIFF") ||
        Le32(head + 8) != FourCC("AVIX") || Le32(head + 12) != FourCC("LIST") ||
        Le32(head + 20) != FourCC("movi")) {
      break;  // the size is the one the last checkpoint wrote
    }
    if (closedSegments_ == 0) {
      // The first segment's own frame count is its idx1 index's, after its movi list.
      std::uint8_t movi[4], index[8];
      if (out.ReadAt(riffMovi_ + 4, movi, sizeof movi)) {
        const std::int64_t at = riffMovi_ + 8 + std::int64_t(Le32(movi));
        if (out.ReadAt(at, index, sizeof index) && Le32(index) == FourCC("idx1")) {
          firstSegmentFrames_ = audio_.rate ? VideoEntriesOfFirstIndex(at + 8, Le32(index + 4))
                                            : Le32(index + 4) / 16;
        }
      }
    }
    ++closedSegments_;
    riff_ = next;
    riffMovi_ = next + 12;
  }
  const auto frames = std::uint32_t(std::min<std::int64_t>(packets_, kOpenSize - 1));
  bool ok = out.PatchAt(riff_ + 4, std::uint32_t(end - riff_ - 8)) &&
            out.PatchAt(riffMovi_ + 4, std::uint32_t(end - riffMovi_ - 8));
  if (fields_.mainHeader >= 0) {
    // No index yet: readers find the frames by walking the chunks, all of them.
    ok = ok && out.PatchAt(fields_.mainHeader + 12, fields_.flags & ~kHasIndex) &&
         out.PatchAt(fields_.mainHeader + 16, closedSegments_ ? firstSegmentFrames_ : frames);
  }
  if (fields_.streamHeader >= 0) ok = ok && out.PatchAt(fields_.streamHeader + 32, frames);
  if (fields_.audioHeader >= 0) {
    ok = ok && out.PatchAt(fields_.audioHeader + 32,
                           std::uint32_t(std::min<std::int64_t>(audioFrames_, kOpenSize - 1)));
  }
  if (fields_.totalFrames >= 0) ok = ok && out.PatchAt(fields_.totalFrames, frames);
  // The super index lists only the segments ended; until the last is, readers that trust it
  // would stop there. It is made whole at the end.
  if (closedSegments_ > 0) {
    for (const std::int64_t at : fields_.superIndexes) ok = ok && out.PatchAt(at, FourCC("JUNK"));
  }
  if (!ok) return false;
  checkpointEnd_ = end;
  checkpointFrames_ = written_;
  checkpointIndex_ = lastIndex_;
  return true;
}

bool AviWriter::Fail() {
  failed_ = true;
  Settle();
  return false;
}

void AviWriter::Settle() {
  FileOutput& out = *context_->output;
  if (!out.Kept()) {
    // No frame was readable: the file goes back to what it was, or away.
    out.DiscardUnkept();
    written_ = 0;
    return;
  }
  // A part of a frame, or of the index, written before the failure goes again.
  if (out.CutTo(frameEnd_) && Checkpoint()) {
    qCDebug(lcRecording) << "the AVI file ends with its last whole frame," << written_ << "frames";
    return;
  }
  written_ = checkpointFrames_;
  out.CutTo(checkpointEnd_);
  qCWarning(lcRecording) << "the AVI file ends where its headers were last brought up to date,"
                         << written_ << "frames";
}

AviWriter::~AviWriter() {
  if (context_ && context_->format && context_->format->pb && !finished_) Finish();
}

const std::uint8_t* AviWriter::PrepareRows(const std::uint8_t* data) {
  const std::size_t rows = rowBytes_ / rowStride_;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* __restrict from = data + y * rowStride_;
    std::uint8_t* __restrict to = rows_.data() + (flipRows_ ? rows - 1 - y : y) * rowStride_;
    if (opaqueRows_) {
      // Whole pixels of four bytes, the fourth (the padding) set.
      for (std::size_t x = 0; x + 4 <= rowStride_; x += 4) {
        to[x] = from[x];
        to[x + 1] = from[x + 1];
        to[x + 2] = from[x + 2];
        to[x + 3] = 0xff;
      }
    } else {
      std::memcpy(to, from, rowStride_);
    }
  }
  return rows_.data();
}

bool AviWriter::WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes) {
  if (finished_ || failed_ || !context_) return false;
  if (bytes > std::size_t(INT_MAX) || (bytes != 0 && !data)) {
    qCDebug(lcRecording) << "frame of" << bytes << "bytes not written: no frame or too large";
    return false;
  }
  // Each frame has a place of its own on the stream's clock, after the one before.
  if (index < 0 || index <= lastIndex_) {
    qCDebug(lcRecording) << "frame not written: its index" << index << "is not after" << lastIndex_;
    return false;
  }
  Context& c = *context_;
  if (rowStride_ != 0 && bytes >= rowBytes_) {
    data = PrepareRows(data);
    bytes = rowBytes_;
  }
  // The recording begins with its first frame: only now is the file written.
  if (!c.output->Began() && !c.output->Begin()) return Fail();
  AVPacket* packet = c.packet;
  av_packet_unref(packet);
  packet->data = const_cast<std::uint8_t*>(data);
  packet->size = int(bytes);
  packet->stream_index = 0;
  packet->pts = packet->dts = index;
  packet->duration = 1;
  packet->flags = AV_PKT_FLAG_KEY;
  if (!palette_.empty() && written_ == 0) {
    std::uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (side) std::memcpy(side, palette_.data(), AVPALETTE_SIZE);
  }
  const int result = av_write_frame(c.format, packet);
  av_packet_unref(packet);
  if (result < 0 || c.format->pb->error < 0) return Fail();
  // Push the frame to the file now, so that a failing disk shows at this frame.
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return Fail();
  // The muxer fills a gap with empty chunks once a chunk was written.
  packets_ = written_ == 0 ? 1 : std::max(packets_ + 1, index + 1);
  ++written_;
  bytes_ += bytes;
  lastIndex_ = index;
  // The first frame counts once the headers tell of it; later ones are told about once a
  // second.
  return Written(!c.output->Kept() || index - checkpointIndex_ >= ticksPerCheckpoint_);
}

bool AviWriter::Written(bool due) {
  Context& c = *context_;
  frameEnd_ = c.output->Size();
  // As soon as a new segment may have begun, its sizes are told too.
  due = due || frameEnd_ - riff_ > kSegmentBytes;
  if (due && !Checkpoint()) return Fail();
  if (!c.output->Kept() && !c.output->Keep()) return Fail();
  return true;
}

bool AviWriter::WriteAudio(const std::int16_t* samples, std::size_t frames) {
  if (finished_ || failed_ || !context_ || !context_->audio) return false;
  Context& c = *context_;
  // Sound belongs to a recording that began with its first frame.
  if (!c.output->Kept()) {
    qCDebug(lcRecording) << "sound not written: no frame has been written yet";
    return false;
  }
  if (frames == 0) return true;
  if (!samples || frames > std::size_t(INT_MAX) / audio_.FrameBytes()) {
    qCDebug(lcRecording) << "sound of" << frames << "frames not written: none, or too long";
    return false;
  }
  AVPacket* packet = c.packet;
  av_packet_unref(packet);
  packet->data = reinterpret_cast<std::uint8_t*>(const_cast<std::int16_t*>(samples));
  packet->size = int(frames * audio_.FrameBytes());
  packet->stream_index = c.audio->index;
  packet->pts = packet->dts = audioFrames_;
  packet->duration = std::int64_t(frames);
  packet->flags = AV_PKT_FLAG_KEY;
  const int result = av_write_frame(c.format, packet);
  av_packet_unref(packet);
  if (result < 0 || c.format->pb->error < 0) return Fail();
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return Fail();
  audioFrames_ += std::int64_t(frames);
  bytes_ += std::uint64_t(frames) * audio_.FrameBytes();
  return Written(false);
}

std::uint32_t AviWriter::VideoEntriesOfFirstIndex(std::int64_t at, std::uint32_t bytes) {
  FileOutput& out = *context_->output;
  std::uint32_t video = 0;
  std::vector<std::uint8_t> block(16 * 4096);
  for (std::uint32_t done = 0; done + 16 <= bytes;) {
    const std::uint32_t take =
        std::min<std::uint32_t>(std::uint32_t(block.size()), (bytes - done) / 16 * 16);
    if (!out.ReadAt(at + done, block.data(), take)) break;
    // The video stream is the first: its chunks are named 00db or 00dc.
    for (std::uint32_t i = 0; i < take; i += 16) {
      if (block[i] == '0' && block[i + 1] == '0') ++video;
    }
    done += take;
  }
  return video;
}

bool AviWriter::Finish() {
  if (finished_ || !context_) return false;
  finished_ = true;
  Context& c = *context_;
  if (failed_) return c.output->Kept();
  if (!c.output->Kept()) {
    // No frame came: the recording never began, and the file stays as it was.
    c.output->DiscardUnkept();
    return true;
  }
  bool ok = av_write_trailer(c.format) == 0;
  avio_flush(c.format->pb);
  ok = ok && c.format->pb->error >= 0;
  // The index is complete now, and the header says so again.
  if (ok && fields_.mainHeader >= 0) ok = c.output->PatchAt(fields_.mainHeader + 12, fields_.flags);
  if (!ok) {
    qCWarning(lcRecording) << "the end of the AVI file cannot be written";
    failed_ = true;
    Settle();
  }
  return ok;
}

bool AviWriter::Began() const { return context_ && context_->output && context_->output->Kept(); }

CaptureFailure AviWriter::Failure() const {
  return context_ && context_->output ? context_->output->Failure() : CaptureFailure{};
}
