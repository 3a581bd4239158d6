#include "platform/vfw/avi_writer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/file_output.h"
#include "platform/win32/dib.h"

struct AviWriter::Context {
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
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
          par->format = AV_PIX_FMT_BGR0;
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
                                             DWORD microSecPerFrame, CaptureFailure* failure) {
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
  // Raw rows are stored bottom-up, as the file says; top-down frames are turned over.
  if (IsRgbDib(layout) && !layout.bottomUp) {
    writer->flipStride_ = layout.stride;
    writer->flipBytes_ = layout.imageBytes;
  }
  AVDictionary* options = nullptr;
  // DIB rows run bottom-up, and are stored so.
  av_dict_set(&options, "flipped_raw_rgb", "1", 0);
  const int result = avformat_write_header(c.format, &options);
  av_dict_free(&options);
  if (result < 0) return fail("the header cannot be made");
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return fail("the header cannot be made");
  return writer;
}

AviWriter::~AviWriter() {
  if (context_ && context_->format && context_->format->pb && !finished_) Finish();
}

bool AviWriter::WriteFrame(std::int64_t index, const std::uint8_t* data, std::size_t bytes) {
  if (finished_ || !context_) return false;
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
  if (flipStride_ != 0 && bytes >= flipBytes_) {
    // Whole rows of a top-down frame, last row first.
    flipped_.resize(flipBytes_);
    const std::size_t rows = flipBytes_ / flipStride_;
    for (std::size_t y = 0; y < rows; ++y) {
      std::memcpy(flipped_.data() + (rows - 1 - y) * flipStride_, data + y * flipStride_,
                  flipStride_);
    }
    data = flipped_.data();
    bytes = flipBytes_;
  }
  // The recording begins with its first frame: only now does the file give up what it held.
  if (!c.output->Began() && !c.output->Begin()) return false;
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
  if (result < 0 || c.format->pb->error < 0) return false;
  // Push the frame to the file now, so that a failing disk shows at this frame.
  avio_flush(c.format->pb);
  if (c.format->pb->error < 0) return false;
  ++written_;
  bytes_ += bytes;
  lastIndex_ = index;
  return true;
}

bool AviWriter::Finish() {
  if (finished_ || !context_) return false;
  finished_ = true;
  Context& c = *context_;
  if (!c.output->Began()) {
    // No frame came: the recording never began, and the file stays as it was.
    c.output->DiscardUnbegun();
    return true;
  }
  bool ok = av_write_trailer(c.format) == 0;
  avio_flush(c.format->pb);
  ok = ok && c.format->pb->error >= 0;
  if (!ok) qCWarning(lcRecording) << "the end of the AVI file cannot be written";
  return ok;
}

bool AviWriter::Began() const { return context_ && context_->output && context_->output->Began(); }

CaptureFailure AviWriter::Failure() const {
  return context_ && context_->output ? context_->output->Failure() : CaptureFailure{};
}
