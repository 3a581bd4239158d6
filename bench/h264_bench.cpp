// H.264 recording of natural-looking camera frames (YUY2) to a Matroska file at 720p and
// 1080p, beside ffmpeg's libx264 encoding the same frames at the same settings (the preset the
// recording picks for the size, tune zerolatency, CRF 20, a key frame a second, its own thread
// count) in the same run. ffmpeg reads the raw frames from a file and writes a Matroska file; its
// start-up is taken out by timing it on one frame and on all.
// - Throughput: frames handed to the recording as fast as its queue takes them; frames/s and
//   CPU time a frame (every thread of this process), against ffmpeg's (its whole process).
// - Live: frames handed over at 30 a second for a few seconds; the cores the recording took
//   (CPU time over wall time), the frames it dropped, and the time a frame takes to hand over
//   on the capturing thread (the copy into the queue). Live at 1080p needs under one core and
//   no drop.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include "frames.h"
#include "platform/vfw/media_writer.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/video_encoder.h"
#include "scratch.h"

namespace {

constexpr DWORD kPeriod = 33333;  // 30 frames a second
constexpr int kDistinct = 30;     // natural frames made, then repeated

std::int64_t ProcessCpuNs(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return (std::int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
         (std::int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

struct Clip {
  std::vector<std::uint8_t> format;
  std::vector<std::vector<std::uint8_t>> frames;
};

Clip MakeClip(int width, int height) {
  Clip clip;
  for (int i = 0; i < kDistinct; ++i) {
    BenchFrame frame =
        EncodeFrame(NaturalPicture(width, height, i), width, height, 16, FOURCC_YUY2);
    clip.format = frame.format;
    clip.frames.push_back(std::move(frame.bits));
  }
  return clip;
}

CompressionSettings H264() {
  CompressionSettings settings;
  settings.codec = VideoCodec::H264;
  settings.quality = 85;  // CRF 20
  return settings;
}

struct Run {
  bool ok = false;
  std::int64_t frames = 0;
  std::int64_t dropped = 0;
  std::int64_t wallNs = 0;
  std::int64_t cpuNs = 0;
  std::int64_t handNs = 0;  // in Write, on the capturing thread
};

// Hands `count` frames to a recording: paced at the frame period, or (unpaced) as fast as the
// queue takes them, waiting a little when it is full.
Run Record(const Clip& clip, int count, bool paced) {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = kPeriod;
  const QString path = Scratch("lumipic-bench-h264.mkv");
  QFile::remove(path);
  Run run;
  const std::int64_t wall = WallNs(), cpu = ProcessCpuNs(RUSAGE_SELF);
  auto recording = Recording::Create(path.toStdString(), clip.format, setup, H264());
  if (!recording) return run;
  std::int64_t slot = 0;
  for (int i = 0; i < count; ++i) {
    const auto& bits = clip.frames[std::size_t(i) % clip.frames.size()];
    for (;;) {
      VIDEOHDR header{};
      header.lpData = const_cast<std::uint8_t*>(bits.data());
      header.dwBytesUsed = header.dwBufferLength = DWORD(bits.size());
      header.dwTimeCaptured = DWORD(slot * kPeriod / 1000);
      const std::int64_t dropped = recording->FramesDropped();
      const std::int64_t handed = WallNs();
      recording->Write(header);
      run.handNs += WallNs() - handed;
      ++slot;
      if (paced || recording->FramesDropped() == dropped) break;
      QThread::usleep(500);  // the queue was full: the frame goes again a little later
    }
    if (paced) {
      const std::int64_t due = wall + std::int64_t(i + 1) * kPeriod * 1000;
      const std::int64_t wait = due - WallNs();
      if (wait > 0) QThread::usleep(unsigned(wait / 1000));
    }
  }
  run.ok = recording->Finish();
  run.wallNs = WallNs() - wall;
  run.cpuNs = ProcessCpuNs(RUSAGE_SELF) - cpu;
  run.frames = recording->FramesCaptured();
  run.dropped = paced ? recording->FramesDropped() : 0;
  return run;
}

// ffmpeg with libx264 on `count` frames of the raw clip.
Run RunFfmpeg(const QString& input, int width, int height, int count) {
  const QString output = Scratch("lumipic-bench-ffmpeg.mkv");
  Run run;
  const std::int64_t wall = WallNs(), cpu = ProcessCpuNs(RUSAGE_CHILDREN);
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", {"-v",
                          "error",
                          "-y",
                          "-f",
                          "rawvideo",
                          "-pix_fmt",
                          "yuyv422",
                          "-s",
                          QString("%1x%2").arg(width).arg(height),
                          "-r",
                          "30",
                          "-i",
                          input,
                          "-frames:v",
                          QString::number(count),
                          "-c:v",
                          "libx264",
                          "-preset",
                          H264PresetFor(width, height, AVRational{1, 30}),
                          "-tune",
                          "zerolatency",
                          "-crf",
                          "20",
                          "-g",
                          "30",
                          "-pix_fmt",
                          "yuv420p",
                          output});
  if (!ffmpeg.waitForFinished(600000)) return run;
  run.wallNs = WallNs() - wall;
  run.cpuNs = ProcessCpuNs(RUSAGE_CHILDREN) - cpu;
  run.ok = ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
  run.frames = count;
  QFile::remove(output);
  return run;
}

void RunH264(benchmark::State& state, int width, int height) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
    state.SkipWithError("ffmpeg is needed for the reference");
    return;
  }
  const int frames = int(state.range(0));
  const Clip clip = MakeClip(width, height);
  const QString input = Scratch("lumipic-bench-h264.raw");
  {
    QFile file(input);
    file.open(QIODevice::WriteOnly);
    for (int i = 0; i < frames; ++i) {
      const auto& bits = clip.frames[std::size_t(i) % clip.frames.size()];
      file.write(reinterpret_cast<const char*>(bits.data()), qint64(bits.size()));
    }
  }
  Record(clip, 10, false);  // warm
  Run ours, one, all;
  for (auto _ : state) {
    ours = Record(clip, frames, false);
    if (!ours.ok || ours.frames != frames) {
      state.SkipWithError("the recording failed or lost frames");
      return;
    }
    state.SetIterationTime(double(ours.wallNs) * 1e-9);
  }
  one = RunFfmpeg(input, width, height, 1);
  all = RunFfmpeg(input, width, height, frames);
  if (!one.ok || !all.ok) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  const double ffmpegWall = double(all.wallNs - one.wallNs) / (frames - 1);
  const double ffmpegCpu = double(all.cpuNs - one.cpuNs) / (frames - 1);
  const double ourWall = double(ours.wallNs) / frames;
  const double ourCpu = double(ours.cpuNs) / frames;
  state.counters["fps"] = 1e9 / ourWall;
  state.counters["ffmpeg_fps"] = 1e9 / ffmpegWall;
  state.counters["ratio_fps"] = ffmpegWall / ourWall;
  state.counters["cpu_ms/frame"] = ourCpu / 1e6;
  state.counters["ffmpeg_cpu_ms/frame"] = ffmpegCpu / 1e6;
  state.counters["ratio_cpu"] = ourCpu / ffmpegCpu;
  // Live: three seconds at 30 frames a second.
  const Run live = Record(clip, 90, true);
  if (!live.ok) {
    state.SkipWithError("the live recording failed");
    return;
  }
  state.counters["live_cores"] = double(live.cpuNs) / double(live.wallNs);
  state.counters["live_dropped"] = double(live.dropped);
  state.counters["live_hand_us/frame"] = double(live.handNs) / 90 / 1000.0;
  state.counters["ffmpeg_cores_at_30fps"] = ffmpegCpu * 30 / 1e9;
  QFile::remove(input);
  QFile::remove(Scratch("lumipic-bench-h264.mkv"));
}

void BM_H264_Mkv_YUY2_1280x720(benchmark::State& state) { RunH264(state, 1280, 720); }
void BM_H264_Mkv_YUY2_1920x1080(benchmark::State& state) { RunH264(state, 1920, 1080); }

}  // namespace

BENCHMARK(BM_H264_Mkv_YUY2_1280x720)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_H264_Mkv_YUY2_1920x1080)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
