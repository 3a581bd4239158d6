// Recording natural-looking frames to AVI, beside references measured in the same run on the
// same frames:
// - Mjpeg/<source>: the recording's motion-JPEG encoding and writing, beside libjpeg-turbo
//   encoding each frame in one call (bottom-up rows with TJFLAG_BOTTOMUP; YUY2 from its
//   planes, split beforehand), and beside ffmpeg's MJPEG encoder alone on the same frames at
//   the same quality: ffmpeg's start-up is taken out by timing it on one frame and on all,
//   its exit code and the frames in its file are checked, and its quality setting is the one
//   whose pictures come closest in size to the recording's.
// - Raw: raw frames written by the recording, beside libavformat writing the same packets to
//   an AVI file in this process (ratio_lavf_cpu: the calling thread's CPU time, the recording's
//   file being written on its worker).
// - Paced: the whole control recording the test pattern at 30 frames a second.
// - GuiThread/<kind>: what handing a 1080p frame to an AVI recording costs the GUI thread
//   (its CPU time and its wall time per frame), the file being encoded and written on the
//   recording's worker, beside the same frames encoded and written on the calling thread
//   itself through JpegFrameEncoder and AviWriter, as the recording did before it had a worker.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <libyuv.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <thread>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "frames.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/jpeg_frame_encoder.h"
#include "platform/vfw/recording.h"
#include "platform/win32/dib.h"
#include "scratch.h"

namespace {

constexpr DWORD kPeriod = 33333;  // 30 frames a second
constexpr int kQuality = 85;

struct Clip {
  std::vector<std::uint8_t> format;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint32_t>> pictures;  // top-down, for ffmpeg
};

Clip MakeClip(int width, int height, int bits, DWORD compression, int count) {
  Clip clip;
  for (int i = 0; i < count; ++i) {
    clip.pictures.push_back(NaturalPicture(width, height, i));
    BenchFrame frame = EncodeFrame(clip.pictures.back(), width, height, bits, compression);
    clip.format = frame.format;
    clip.frames.push_back(std::move(frame.bits));
  }
  return clip;
}

// Records the clip's frames with the given compression; the bytes of the file, 0 on failure.
std::int64_t Record(const Clip& clip, bool mjpeg) {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  CompressionSettings compression;
  compression.codec = mjpeg ? VideoCodec::Mjpeg : VideoCodec::Raw;
  compression.quality = kQuality;
  const QString path = Scratch("lumipic-bench.avi");
  auto recording = Recording::Create(path.toStdString(), clip.format, setup, compression);
  if (!recording) return 0;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    VIDEOHDR header{};
    header.lpData = const_cast<std::uint8_t*>(clip.frames[i].data());
    header.dwBytesUsed = DWORD(clip.frames[i].size());
    header.dwTimeCaptured = DWORD(std::int64_t(i) * kPeriod / 1000);
    recording->Write(header);
    // The file is written on the recording's worker: the next frame comes when it has room,
    // so that every frame is written and the time is the whole recording's.
    while (recording->FramesCaptured() - recording->FramesWritten() >= 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  if (!recording->Finish() || recording->FramesWritten() != std::int64_t(clip.frames.size())) {
    return 0;
  }
  return QFile(path).size();
}

// libjpeg-turbo alone: one call a frame, from the rows or from planes split beforehand.
class JpegReference {
 public:
  explicit JpegReference(const Clip& clip) : clip_(clip) {
    const auto& h = *reinterpret_cast<const BITMAPINFOHEADER*>(clip.format.data());
    width_ = h.biWidth;
    height_ = h.biHeight;
    compression_ = h.biCompression;
    bits_ = h.biBitCount;
    encoder_ = tjInitCompress();
    out_.resize(tjBufSize(width_, height_, TJSAMP_422));
    if (compression_ != BI_RGB) {
      const int cw = (width_ + 1) / 2;
      for (const auto& frame : clip.frames) {
        std::vector<std::uint8_t> planes(std::size_t(width_) * height_ + 2 * cw * height_);
        std::uint8_t* y = planes.data();
        std::uint8_t* u = y + std::size_t(width_) * height_;
        libyuv::YUY2ToI422(frame.data(), cw * 4, y, width_, u, cw, u + cw * height_, cw, width_,
                           height_);
        planes_.push_back(std::move(planes));
      }
    }
  }
  ~JpegReference() { tjDestroy(encoder_); }

  std::size_t Encode(std::size_t i) {
    unsigned char* out = out_.data();
    unsigned long size = out_.size();
    if (compression_ == BI_RGB) {
      tjCompress2(encoder_, clip_.frames[i].data(), width_, int(DibStride(width_, bits_)), height_,
                  bits_ == 32 ? TJPF_BGRX : TJPF_BGR, &out, &size, TJSAMP_422, kQuality,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT | TJFLAG_BOTTOMUP);
    } else {
      const int cw = (width_ + 1) / 2;
      const unsigned char* planes[3] = {
          planes_[i].data(), planes_[i].data() + std::size_t(width_) * height_,
          planes_[i].data() + std::size_t(width_) * height_ + std::size_t(cw) * height_};
      const int strides[3] = {width_, cw, cw};
      tjCompressFromYUVPlanes(encoder_, planes, width_, strides, height_, TJSAMP_422, &out, &size,
                              kQuality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    }
    return size;
  }

 private:
  const Clip& clip_;
  int width_, height_, bits_;
  DWORD compression_;
  tjhandle encoder_;
  std::vector<std::uint8_t> out_;
  std::vector<std::vector<std::uint8_t>> planes_;
};

// ffmpeg on the clip's frames, given as raw input the way it reads them.
struct FfmpegRun {
  bool ok = false;
  double seconds = 0;
  std::int64_t bytes = 0;
};

FfmpegRun RunFfmpeg(const QString& input, const QString& pixelFormat, int width, int height,
                    int frames, const QStringList& codec) {
  const QString output = Scratch("lumipic-bench-ffmpeg.avi");
  QStringList arguments = {"-v",
                           "error",
                           "-y",
                           "-threads",
                           "1",
                           "-f",
                           "rawvideo",
                           "-pix_fmt",
                           pixelFormat,
                           "-s",
                           QString("%1x%2").arg(width).arg(height),
                           "-r",
                           "30",
                           "-i",
                           input,
                           "-frames:v",
                           QString::number(frames),
                           "-threads",
                           "1"};
  arguments << codec << "-f"
            << "avi" << output;
  FfmpegRun run;
  QProcess ffmpeg;
  const std::int64_t start = WallNs();
  ffmpeg.start("ffmpeg", arguments);
  if (!ffmpeg.waitForFinished(600000)) return run;
  run.seconds = double(WallNs() - start) * 1e-9;
  if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) return run;
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", output});
  probe.waitForFinished(60000);
  run.ok = QString::fromLatin1(probe.readAllStandardOutput()).trimmed().toInt() == frames;
  run.bytes = QFile(output).size();
  return run;
}

QStringList FfmpegMjpeg(int q) {
  return {"-c:v", "mjpeg", "-qmin", "1", "-q:v", QString::number(q), "-pix_fmt", "yuvj422p"};
}

bool HaveFfmpeg() {
  return !QStandardPaths::findExecutable("ffmpeg").isEmpty() &&
         !QStandardPaths::findExecutable("ffprobe").isEmpty();
}

// The clip as ffmpeg's raw input: top-down BGR for DIB rows, the packed YUV frames as they are.
QString WriteFfmpegInput(const Clip& clip, int width, int height, DWORD compression,
                         QString* pixelFormat) {
  const QString path = Scratch("lumipic-bench-input.raw");
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    if (compression == BI_RGB) {
      std::vector<std::uint8_t> rows(std::size_t(width) * height * 3);
      libyuv::ARGBToRGB24(reinterpret_cast<const std::uint8_t*>(clip.pictures[i].data()), width * 4,
                          rows.data(), width * 3, width, height);
      file.write(reinterpret_cast<const char*>(rows.data()), qint64(rows.size()));
    } else {
      file.write(reinterpret_cast<const char*>(clip.frames[i].data()),
                 qint64(clip.frames[i].size()));
    }
  }
  *pixelFormat = compression == BI_RGB ? "bgr24" : "yuyv422";
  return path;
}

void RunMjpeg(benchmark::State& state, int bits, DWORD compression) {
  const int width = 1920, height = 1080, frames = int(state.range(0));
  const Clip clip = MakeClip(width, height, bits, compression, frames);
  JpegReference reference(clip);
  std::int64_t ourNs = 0, referenceNs = 0, fileBytes = 0, referenceBytes = 0;
  Record(clip, true);  // warm
  for (auto _ : state) {
    std::int64_t start = WallNs();
    fileBytes = Record(clip, true);
    const std::int64_t ours = WallNs() - start;
    if (fileBytes == 0) {
      state.SkipWithError("the recording failed");
      return;
    }
    start = WallNs();
    referenceBytes = 0;
    for (int i = 0; i < frames; ++i)
      referenceBytes += std::int64_t(reference.Encode(std::size_t(i)));
    referenceNs += WallNs() - start;
    ourNs += ours;
    state.SetIterationTime(double(ours) * 1e-9);
  }
  const double n = double(state.iterations()) * frames;
  state.counters["us/frame"] = double(ourNs) / n / 1000.0;
  state.counters["turbo_us"] = double(referenceNs) / n / 1000.0;
  state.counters["ratio_turbo"] = double(ourNs) / double(referenceNs);
  state.counters["kB/frame"] = double(fileBytes) / frames / 1000.0;

  if (!HaveFfmpeg()) return;
  QString pixelFormat;
  const QString input = WriteFfmpegInput(clip, width, height, compression, &pixelFormat);
  // ffmpeg's quality scale is not libjpeg's: the two settings whose pictures bracket the
  // recording's in size are both timed (or the nearest one, when none bracket it).
  std::vector<std::int64_t> sizes;
  for (int q = 1; q <= 5; ++q) {
    const FfmpegRun probe = RunFfmpeg(input, pixelFormat, width, height, 2, FfmpegMjpeg(q));
    if (!probe.ok) {
      state.SkipWithError("ffmpeg failed or wrote the wrong number of frames");
      return;
    }
    sizes.push_back(probe.bytes);
  }
  const std::int64_t ours2 = fileBytes * 2 / frames;  // the same two frames' worth
  std::vector<int> settings;
  for (int q = 1; q < 5 && settings.empty(); ++q) {
    if (sizes[q - 1] >= ours2 && ours2 >= sizes[q]) settings = {q, q + 1};
  }
  if (settings.empty()) {
    int nearest = 1;
    for (int q = 2; q <= 5; ++q) {
      if (std::abs(sizes[q - 1] - ours2) < std::abs(sizes[nearest - 1] - ours2)) nearest = q;
    }
    settings = {nearest};
  }
  const double oursUs = double(ourNs) / n / 1000.0;
  for (int q : settings) {
    double one = 1e9, all = 1e9;
    std::int64_t ffmpegBytes = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {  // the fastest of three, for each
      const FfmpegRun first = RunFfmpeg(input, pixelFormat, width, height, 1, FfmpegMjpeg(q));
      const FfmpegRun whole = RunFfmpeg(input, pixelFormat, width, height, frames, FfmpegMjpeg(q));
      if (!first.ok || !whole.ok) {
        state.SkipWithError("ffmpeg failed or wrote the wrong number of frames");
        return;
      }
      one = std::min(one, first.seconds);
      all = std::min(all, whole.seconds);
      ffmpegBytes = whole.bytes;
    }
    const double ffmpegUs = (all - one) / double(frames - 1) * 1e6;
    const std::string tag = "_q" + std::to_string(q);
    state.counters["ffmpeg_us" + tag] = ffmpegUs;
    state.counters["ffmpeg_kB/frame" + tag] = double(ffmpegBytes) / frames / 1000.0;
    state.counters["speedup_ffmpeg" + tag] = ffmpegUs / oursUs;
  }
  QFile::remove(input);
  QFile::remove(Scratch("lumipic-bench-ffmpeg.avi"));
}

// libavformat writing the clip's frames as raw packets, as an application would.
bool WriteWithLibavformat(const Clip& clip, int width, int height) {
  const QByteArray path = Scratch("lumipic-bench-lavf.avi").toLocal8Bit();
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "avi", path.constData()) < 0) return false;
  AVStream* stream = avformat_new_stream(format, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  stream->codecpar->format = AV_PIX_FMT_BGR24;
  stream->codecpar->bits_per_coded_sample = 24;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  stream->time_base = AVRational{1, 30};
  bool ok = avio_open(&format->pb, path.constData(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(format, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  for (std::size_t i = 0; ok && i < clip.frames.size(); ++i) {
    packet->data = const_cast<std::uint8_t*>(clip.frames[i].data());
    packet->size = int(clip.frames[i].size());
    packet->pts = packet->dts = std::int64_t(i);
    packet->duration = 1;
    packet->flags = AV_PKT_FLAG_KEY;
    packet->stream_index = 0;
    ok = av_write_frame(format, packet) >= 0;
  }
  av_packet_free(&packet);
  ok = ok && av_write_trailer(format) >= 0;
  avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

void BM_Record_Raw_RGB24_1280x720(benchmark::State& state) {
  const int frames = int(state.range(0));
  const Clip clip = MakeClip(1280, 720, 24, BI_RGB, 8);
  Clip longer = clip;
  while (int(longer.frames.size()) < frames)
    longer.frames.push_back(clip.frames[longer.frames.size() % 8]);
  std::int64_t ourNs = 0, referenceNs = 0, ourCpu = 0, referenceCpu = 0;
  for (auto _ : state) {
    std::int64_t start = WallNs(), cpu = ThreadNs();
    if (Record(longer, false) == 0) state.SkipWithError("the recording failed");
    const std::int64_t ours = WallNs() - start;
    ourCpu += ThreadNs() - cpu;
    QFile::remove(Scratch("lumipic-bench.avi"));
    start = WallNs();
    cpu = ThreadNs();
    if (!WriteWithLibavformat(longer, 1280, 720)) state.SkipWithError("libavformat failed");
    referenceNs += WallNs() - start;
    referenceCpu += ThreadNs() - cpu;
    QFile::remove(Scratch("lumipic-bench-lavf.avi"));
    ourNs += ours;
    state.SetIterationTime(double(ours) * 1e-9);
  }
  const double n = double(state.iterations()) * frames;
  state.counters["us/frame"] = double(ourNs) / n / 1000.0;
  state.counters["lavf_us"] = double(referenceNs) / n / 1000.0;
  state.counters["ratio_lavf"] = double(ourNs) / double(referenceNs);
  state.counters["ratio_lavf_cpu"] = double(ourCpu) / double(referenceCpu);
  QFile::remove(Scratch("lumipic-bench.avi"));
  QFile::remove(Scratch("lumipic-bench-lavf.avi"));
}

// Recording as the control does it, paced at 30 frames a second: frames that miss their slot
// are counted as dropped.
void BM_Record_Paced_Raw_1280x720_30fps(benchmark::State& state) {
  const int frames = int(state.range(0));
  DWORD dropped = 0;
  for (auto _ : state) {
    TLumipic control;
    control.resize(1280, 720);
    control.setFps(30);
    control.setOkToCapture(false);
    control.setConnectAs(caNone);
    int seen = 0;
    control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) {
      if (++seen < frames) return;
      CAPSTATUS status{};
      capGetStatus(control.CapWnd(), &status, sizeof status);
      dropped += status.dwCurrentVideoFramesDropped;
      control.StopCapture();
    }));
    control.Connect(0);
    control.StartCapture(Scratch("lumipic-bench-paced.avi"));
  }
  state.counters["dropped"] = double(dropped);
  QFile::remove(Scratch("lumipic-bench-paced.avi"));
}

// The GUI thread's share of recording `clip`: per frame, the CPU time and the wall time of
// handing it over, the next frame given once the worker has room for it (so none is dropped).
struct GuiShare {
  std::int64_t cpuNs = 0;
  std::int64_t wallNs = 0;
  bool ok = false;
};

GuiShare RecordFromGuiThread(const Clip& clip, bool mjpeg) {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  CompressionSettings compression;
  compression.codec = mjpeg ? VideoCodec::Mjpeg : VideoCodec::Raw;
  compression.quality = kQuality;
  GuiShare share;
  auto recording = Recording::Create(Scratch("lumipic-bench.avi").toStdString(), clip.format, setup,
                                     compression);
  if (!recording) return share;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    VIDEOHDR header{};
    header.lpData = const_cast<std::uint8_t*>(clip.frames[i].data());
    header.dwBytesUsed = DWORD(clip.frames[i].size());
    header.dwTimeCaptured = DWORD(std::int64_t(i) * kPeriod / 1000);
    const std::int64_t cpu = ThreadNs(), wall = WallNs();
    recording->Write(header);
    share.cpuNs += ThreadNs() - cpu;
    share.wallNs += WallNs() - wall;
    while (recording->FramesCaptured() - recording->FramesWritten() >= 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  share.ok = recording->Finish() && recording->FramesWritten() == std::int64_t(clip.frames.size());
  return share;
}

// The same frames encoded and written on this thread, as the recording once did.
GuiShare RecordOnThisThread(const Clip& clip, bool mjpeg) {
  const auto& source = *reinterpret_cast<const BITMAPINFOHEADER*>(clip.format.data());
  const std::vector<std::uint8_t> jpegFormat =
      MakeFormatBlock(source.biWidth, source.biHeight, 24, FOURCC_MJPG,
                      DWORD(DibStride(source.biWidth, 24) * source.biHeight));
  GuiShare share;
  auto writer = AviWriter::Create(Scratch("lumipic-bench-sync.avi").toStdString(),
                                  mjpeg ? jpegFormat : clip.format, kPeriod);
  if (!writer) return share;
  JpegFrameEncoder jpeg(clip.format);
  bool ok = true;
  for (std::size_t i = 0; ok && i < clip.frames.size(); ++i) {
    VIDEOHDR header{};
    header.lpData = const_cast<std::uint8_t*>(clip.frames[i].data());
    header.dwBytesUsed = DWORD(clip.frames[i].size());
    const std::int64_t cpu = ThreadNs(), wall = WallNs();
    if (mjpeg) {
      ok = jpeg.Encode(header, kQuality) &&
           writer->WriteFrame(std::int64_t(i), jpeg.Data(), jpeg.Size());
    } else {
      ok = writer->WriteFrame(std::int64_t(i), header.lpData, header.dwBytesUsed);
    }
    share.cpuNs += ThreadNs() - cpu;
    share.wallNs += WallNs() - wall;
  }
  share.ok = ok && writer->Finish();
  return share;
}

void RunGuiThread(benchmark::State& state, bool mjpeg) {
  const int frames = int(state.range(0));
  const Clip clip = MakeClip(1920, 1080, 16, FOURCC_YUY2, frames);
  GuiShare ours, reference;
  RecordFromGuiThread(clip, mjpeg);  // warm
  for (auto _ : state) {
    const GuiShare now = RecordFromGuiThread(clip, mjpeg);
    const GuiShare then = RecordOnThisThread(clip, mjpeg);
    if (!now.ok || !then.ok) {
      state.SkipWithError("a recording failed or lost frames");
      return;
    }
    ours.cpuNs += now.cpuNs;
    ours.wallNs += now.wallNs;
    reference.cpuNs += then.cpuNs;
    reference.wallNs += then.wallNs;
    state.SetIterationTime(double(now.wallNs) * 1e-9);
  }
  const double n = double(state.iterations()) * frames;
  state.counters["gui_cpu_us"] = double(ours.cpuNs) / n / 1000.0;
  state.counters["gui_wall_us"] = double(ours.wallNs) / n / 1000.0;
  state.counters["sync_cpu_us"] = double(reference.cpuNs) / n / 1000.0;
  state.counters["sync_wall_us"] = double(reference.wallNs) / n / 1000.0;
  state.counters["ratio_cpu"] = double(ours.cpuNs) / double(reference.cpuNs);
  state.counters["ratio_wall"] = double(ours.wallNs) / double(reference.wallNs);
  QFile::remove(Scratch("lumipic-bench.avi"));
  QFile::remove(Scratch("lumipic-bench-sync.avi"));
}

void BM_Record_GuiThread_Mjpeg_YUY2_1920x1080(benchmark::State& s) { RunGuiThread(s, true); }
void BM_Record_GuiThread_Raw_YUY2_1920x1080(benchmark::State& s) { RunGuiThread(s, false); }

void BM_Record_Mjpeg_RGB24_1920x1080(benchmark::State& s) { RunMjpeg(s, 24, BI_RGB); }
void BM_Record_Mjpeg_YUY2_1920x1080(benchmark::State& s) { RunMjpeg(s, 16, FOURCC_YUY2); }

}  // namespace

BENCHMARK(BM_Record_Paced_Raw_1280x720_30fps)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Record_Raw_RGB24_1280x720)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_Record_Mjpeg_RGB24_1920x1080)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_Record_Mjpeg_YUY2_1920x1080)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_Record_GuiThread_Mjpeg_YUY2_1920x1080)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_Record_GuiThread_Raw_YUY2_1920x1080)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
