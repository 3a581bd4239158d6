// What recording sound beside the picture adds to writing the file, against the same frames
// written alone in the same run: 640 x 480 raw frames at 25 a second, and with each frame a
// frame period of 48 kHz stereo sound stamped by an input whose clock runs 0.2 % fast (so that
// the placement plays it a little faster), laid onto the timeline and written interleaved.
#include <benchmark/benchmark.h>

#include <QFile>
#include <cmath>

#include "frames.h"
#include "platform/audio/audio_placement.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/capture_file.h"
#include "scratch.h"

namespace {

constexpr DWORD kPeriodUs = 40000;
constexpr PcmFormat kStereo{48000, 2};

// Writes `frames` frames, with sound when asked; false on failure.
bool Write(const BenchFrame& frame, int frames, bool sound) {
  const QString path = Scratch(sound ? "lumipic-sound.avi" : "lumipic-video.avi");
  auto writer = AviWriter::Create(CaptureFile::Open(path.toStdString(), nullptr), frame.format,
                                  kPeriodUs, nullptr, sound ? &kStereo : nullptr);
  if (!writer) return false;
  AudioPlacement placement(kStereo, 0);
  AudioChunk chunk;
  chunk.samples.assign(2 * kStereo.rate * kPeriodUs / 1000000, 1000);
  std::vector<std::int16_t> placed;
  std::int64_t captured = 0;
  bool ok = true;
  for (int i = 0; ok && i < frames; ++i) {
    ok = writer->WriteFrame(i, frame.bits.data(), frame.bits.size());
    if (!sound || !ok) continue;
    chunk.capturedUs = std::llround(double(captured) * 1e6 / (kStereo.rate * 1.002));
    captured += std::int64_t(chunk.samples.size() / 2);
    placed.clear();
    placement.Place(chunk, &placed);
    ok = writer->WriteAudio(placed.data(), placed.size() / 2);
  }
  ok = ok && writer->Finish();
  writer.reset();
  QFile::remove(path);
  return ok;
}

void BM_Record_Sound_Raw_640x480(benchmark::State& state) {
  const int frames = int(state.range(0));
  const BenchFrame frame = EncodeFrame(NaturalPicture(640, 480, 0), 640, 480, 24, BI_RGB);
  std::int64_t soundNs = 0, videoNs = 0, soundCpu = 0, videoCpu = 0;
  for (auto _ : state) {
    std::int64_t start = WallNs(), cpu = ThreadNs();
    if (!Write(frame, frames, true)) state.SkipWithError("writing with sound failed");
    const std::int64_t withSound = WallNs() - start;
    soundCpu += ThreadNs() - cpu;
    start = WallNs();
    cpu = ThreadNs();
    if (!Write(frame, frames, false)) state.SkipWithError("writing the video failed");
    videoNs += WallNs() - start;
    videoCpu += ThreadNs() - cpu;
    soundNs += withSound;
    state.SetIterationTime(double(withSound) * 1e-9);
  }
  const double n = double(state.iterations()) * frames;
  state.counters["us/frame"] = double(soundNs) / n / 1000.0;
  state.counters["video_us"] = double(videoNs) / n / 1000.0;
  state.counters["ratio_video"] = double(soundNs) / double(videoNs);
  state.counters["ratio_video_cpu"] = double(soundCpu) / double(videoCpu);
}

}  // namespace

BENCHMARK(BM_Record_Sound_Raw_640x480)->Arg(250)->Unit(benchmark::kMillisecond)->UseManualTime();
