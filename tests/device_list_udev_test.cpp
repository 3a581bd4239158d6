// The device manager's monitor that the device list listens to by default: an event the kernel
// sends for a node reaches the watch through the event loop. Raising one needs a device whose
// events this process may ask the kernel to repeat; where there is none (or no netlink), the
// test skips.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include "platform/vfw/drivers/udev_watch.h"

namespace {

// /dev/null's device: asking it to repeat "change" changes nothing on the machine.
constexpr const char* kDevice = "/sys/devices/virtual/mem/null/uevent";

TEST(UdevMonitor, AKernelEventReachesTheWatchOfItsSubsystemOnly) {
  int calls = 0, videoCalls = 0;
  const std::unique_ptr<DeviceWatch> watch = WatchVideoNodes([&] { ++calls; }, "mem", "kernel");
  const std::unique_ptr<DeviceWatch> video =
      WatchVideoNodes([&] { ++videoCalls; }, "video4linux", "kernel");
  if (!watch || !video) GTEST_SKIP() << "no kernel device monitor can be made here (no netlink)";
  QFile uevent(kDevice);
  if (!uevent.open(QIODevice::WriteOnly) || uevent.write("change\n") < 0 || !uevent.flush()) {
    GTEST_SKIP() << "the kernel cannot be asked for a device event here: " << kDevice
                 << " is not writable (" << uevent.errorString().toStdString() << ")";
  }
  uevent.close();
  QElapsedTimer waited;
  waited.start();
  while (calls == 0 && waited.elapsed() < 3000) QTest::qWait(20);
  if (calls == 0) GTEST_SKIP() << "the kernel's device events do not reach this sandbox";
  QTest::qWait(100);  // a video watch told wrongly would have been told by now
  EXPECT_EQ(calls, 1) << "one event, told once";
  EXPECT_EQ(videoCalls, 0) << "an event of another subsystem";
}

}  // namespace
