// What a frame costs through PipeWire, beside the same frames read directly, in one run: 640 x
// 480 YUY2 at 30 frames a second, taken as a capture window takes them (woken by the driver's
// descriptor, ServiceDescriptor, ReadFrame).
// - through PipeWire: a producer process of our own stamps each frame (CLOCK_MONOTONIC, in its
//   first bytes) as it sends it to a private PipeWire session; the PipeWire camera driver hands
//   it over;
// - directly: the V4L2 camera driver on the fake camera, fed by a thread of this process on
//   the same schedule, stamped when the buffer is done.
// Counters: the delay from stamp to hand-over (median and p99, in microseconds) and the CPU
// time per frame: directly, of this process with and without the feeding thread; through
// PipeWire, of this process alone and with the producer's and the session daemons' added
// (read from /proc, in scheduler ticks: coarse over a few seconds).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "pipewire/session.h"
#include "platform/testing/shared_fake_camera.h"
#include "platform/vfw/drivers/pipewire_camera.h"
#include "platform/vfw/drivers/v4l2_camera.h"

namespace {

constexpr int kFps = 30;
constexpr int kFrames = 150;

std::int64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CPU time a process used so far (user and system), in nanoseconds; 0 when it cannot be read.
std::int64_t ProcessCpuNs(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  const double ticks = fields[11].toDouble() + fields[12].toDouble();
  return std::int64_t(ticks * 1e9 / double(sysconf(_SC_CLK_TCK)));
}

std::vector<qint64> SessionPids() {
  QFile file(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/session.pids");
  std::vector<qint64> pids;
  if (!file.open(QIODevice::ReadOnly)) return pids;
  for (const QByteArray& pid : file.readAll().trimmed().split(' '))
    pids.push_back(pid.toLongLong());
  return pids;
}

double Percentile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::size_t(std::ceil(fraction * double(values.size()))) - 1;
  return double(values[std::min(at, values.size() - 1)]);
}

// Reads `frames` frames from `driver` as a capture window does; `stamp` says when each was made.
template <typename Stamp>
std::vector<std::int64_t> Take(CaptureDriver& driver, int frames, Stamp stamp) {
  std::vector<std::int64_t> delays;
  const std::int64_t deadline =
      ClockNs(CLOCK_MONOTONIC) + std::int64_t(frames + 60) * 1000000000 / kFps;
  FrameView frame;
  while (int(delays.size()) < frames && ClockNs(CLOCK_MONOTONIC) < deadline) {
    pollfd wait{driver.EventDescriptor(), POLLIN, 0};
    if (poll(&wait, 1, 500) <= 0) continue;
    driver.ServiceDescriptor();
    if (driver.ReadFrame(&frame) != FrameStatus::Ready) continue;
    delays.push_back(ClockNs(CLOCK_MONOTONIC) - stamp(frame));
  }
  return delays;
}

void BM_PipeWireAgainstDirect(benchmark::State& state) {
  pipewire_test::Session session;
  if (!session.Ready()) {
    state.SkipWithError(("no private PipeWire session: " + session.Failure()).c_str());
    return;
  }
  for (auto _ : state) {
    // Directly: the fake camera's buffers, done on the schedule by a thread of this process.
    SharedFakeCamera fake;
    fake.intervals = {{1, kFps}};
    fake.sizes = {{640, 480}};
    fake.size = {640, 480};
    V4l2Camera direct("/dev/video0", fake);
    if (!direct.Open()) {
      state.SkipWithError("the fake camera did not open");
      return;
    }
    std::mutex stampsLock;
    std::vector<std::int64_t> doneAt;  // by frame, as the camera numbers them
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> feederCpu{0};
    std::thread feeder([&] {
      std::int64_t next = ClockNs(CLOCK_MONOTONIC) + 1000000000 / kFps;
      for (int i = 0; i < kFrames + 30 && !stop.load(); ++i) {
        const timespec at{time_t(next / 1000000000), long(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const std::int64_t done = fake.ProduceOne();
        const std::lock_guard<std::mutex> locked(stampsLock);
        doneAt.push_back(done);
        next += 1000000000 / kFps;
      }
      feederCpu.store(ClockNs(CLOCK_THREAD_CPUTIME_ID));
    });
    const std::int64_t directCpu0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const std::vector<std::int64_t> directDelays =
        Take(direct, kFrames, [&](const FrameView& frame) {
          const std::lock_guard<std::mutex> locked(stampsLock);
          return frame.sequence >= 0 && std::size_t(frame.sequence) < doneAt.size()
                     ? doneAt[std::size_t(frame.sequence)]
                     : doneAt.back();
        });
    const std::int64_t directCpu = ClockNs(CLOCK_PROCESS_CPUTIME_ID) - directCpu0;
    stop.store(true);
    feeder.join();

    // Through PipeWire: the same size, format and rate from a producer process.
    auto source = pipewire_test::Source::Own("YUY2", "640x480", "30", "bench", "stamp");
    PipeWireSource listed;
    if (!source->Listed(&listed)) {
      state.SkipWithError("the producer's node never appeared");
      return;
    }
    PipeWireCamera camera(DefaultPipeWireRemote(), listed);
    if (!camera.Open()) {
      state.SkipWithError(camera.LastFailure().text.toStdString().c_str());
      return;
    }
    std::vector<qint64> others = SessionPids();
    others.push_back(source->Pid());
    std::int64_t othersCpu0 = 0;
    for (qint64 pid : others) othersCpu0 += ProcessCpuNs(pid);
    const std::int64_t pipeWireCpu0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const std::vector<std::int64_t> pipeWireDelays =
        Take(camera, kFrames, [](const FrameView& frame) {
          std::int64_t stamp = 0;
          std::memcpy(&stamp, frame.data, sizeof stamp);
          return stamp;
        });
    const std::int64_t pipeWireCpu = ClockNs(CLOCK_PROCESS_CPUTIME_ID) - pipeWireCpu0;
    std::int64_t othersCpu = -othersCpu0;
    for (qint64 pid : others) othersCpu += ProcessCpuNs(pid);
    if (directDelays.size() < kFrames / 2 || pipeWireDelays.size() < kFrames / 2) {
      state.SkipWithError("too few frames arrived");
      return;
    }
    state.counters["direct_delay_median_us"] = Percentile(directDelays, 0.5) / 1000;
    state.counters["direct_delay_p99_us"] = Percentile(directDelays, 0.99) / 1000;
    state.counters["pw_delay_median_us"] = Percentile(pipeWireDelays, 0.5) / 1000;
    state.counters["pw_delay_p99_us"] = Percentile(pipeWireDelays, 0.99) / 1000;
    const double directPerFrame = double(directCpu) / double(directDelays.size()) / 1000;
    const double consumerPerFrame = double(pipeWireCpu) / double(pipeWireDelays.size()) / 1000;
    const double allPerFrame =
        double(pipeWireCpu + othersCpu) / double(pipeWireDelays.size()) / 1000;
    state.counters["direct_cpu_us_per_frame"] = directPerFrame;
    // Without the feeding thread's work (the camera's side): what reading costs alone.
    const double directReadPerFrame =
        double(directCpu - feederCpu.load()) / double(directDelays.size()) / 1000;
    state.counters["direct_read_cpu_us_per_frame"] = directReadPerFrame;
    state.counters["pw_consumer_cpu_ratio_to_read"] = consumerPerFrame / directReadPerFrame;
    state.counters["pw_consumer_cpu_us_per_frame"] = consumerPerFrame;
    state.counters["pw_all_cpu_us_per_frame"] = allPerFrame;
    state.counters["pw_consumer_cpu_ratio"] = consumerPerFrame / directPerFrame;
    state.counters["pw_all_cpu_ratio"] = allPerFrame / directPerFrame;
  }
}
BENCHMARK(BM_PipeWireAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
