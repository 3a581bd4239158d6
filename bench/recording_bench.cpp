// Recording the test pattern to AVI for a fixed number of frames, beside ffmpeg writing the
// same number of frames of the same size and codec from its own test source, in the same run.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/recording.h"

namespace {

constexpr DWORD kPeriod = 33333;  // 30 frames a second

QString Scratch(const char* name) { return QDir::temp().filePath(name); }

void RecordPattern(benchmark::State& state, int width, int height, bool mjpeg) {
  const int frames = int(state.range(0));
  for (auto _ : state) {
    TestPatternDriver driver;
    driver.SetFormat(BITMAPINFOHEADER{40, width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0});
    driver.Open();
    CAPTUREPARMS setup{};
    setup.dwRequestMicroSecPerFrame = kPeriod;
    CompressionSettings compression;
    compression.mjpeg = mjpeg;
    auto recording = Recording::Create(Scratch("lumipic-bench.avi").toStdString(), driver.Format(),
                                       setup, compression);
    for (int i = 0; i < frames; ++i) {
      FrameView view;
      driver.ReadFrame(&view);
      VIDEOHDR header{};
      header.lpData = view.data;
      header.dwBytesUsed = DWORD(view.bytes);
      header.dwTimeCaptured = DWORD(std::int64_t(i) * kPeriod / 1000);
      recording->Write(header);
    }
    recording->Finish();
    if (recording->FramesDropped() != 0) state.SkipWithError("frames were dropped");
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
  QFile::remove(Scratch("lumipic-bench.avi"));
}

void Ffmpeg(benchmark::State& state, int width, int height, bool mjpeg) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const int frames = int(state.range(0));
  QStringList arguments = {"-v",
                           "error",
                           "-y",
                           "-f",
                           "lavfi",
                           "-i",
                           QString("testsrc=size=%1x%2:rate=30").arg(width).arg(height),
                           "-frames:v",
                           QString::number(frames),
                           "-threads",
                           "1"};
  arguments << (mjpeg ? QStringList{"-c:v", "mjpeg", "-pix_fmt", "yuvj422p"}
                      : QStringList{"-c:v", "rawvideo", "-pix_fmt", "bgr24"});
  arguments << "-f"
            << "avi" << Scratch("lumipic-bench-ffmpeg.avi");
  for (auto _ : state) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", arguments);
    ffmpeg.waitForFinished(600000);
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
  QFile::remove(Scratch("lumipic-bench-ffmpeg.avi"));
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

void BM_Record_Raw_1280x720(benchmark::State& s) { RecordPattern(s, 1280, 720, false); }
void BM_Ffmpeg_Raw_1280x720(benchmark::State& s) { Ffmpeg(s, 1280, 720, false); }
void BM_Record_Mjpeg_1920x1080(benchmark::State& s) { RecordPattern(s, 1920, 1080, true); }
void BM_Ffmpeg_Mjpeg_1920x1080(benchmark::State& s) { Ffmpeg(s, 1920, 1080, true); }

}  // namespace

BENCHMARK(BM_Record_Paced_Raw_1280x720_30fps)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Record_Raw_1280x720)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg_Raw_1280x720)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Record_Mjpeg_1920x1080)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg_Mjpeg_1920x1080)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
