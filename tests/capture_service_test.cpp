// Capture services: a service answers the entry points through its own parts while it is
// current, services nest, and a capture window's driver comes from the service current when it
// connects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/capture_service.h"
#include "platform/testing/fake_camera.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/custom_control.h"
#include "platform/toolkit/dialogs.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/beep.h"

namespace {

// What the parts below record. They hold it by reference and the service owns them, so it must be
// declared before the service and outlive it; the test still reads it once the service is gone.
struct Seen {
  std::vector<std::string> dialogs;
  std::vector<UINT> messages, queries;
  int beeps = 0;
};

// Answers no to each dialog and keeps its text, so a false result can be traced to this part.
class RefusingAnswerer : public DialogAnswerer {
 public:
  explicit RefusingAnswerer(Seen& seen) : seen_(seen) {}
  std::optional<bool> Answer(QDialog&, const QString& text) override {
    seen_.dialogs.push_back(text.toStdString());
    return false;
  }

 private:
  Seen& seen_;
};

class Beeps : public BeepSink {
 public:
  explicit Beeps(Seen& seen) : seen_(seen) {}
  void Beep() override { ++seen_.beeps; }

 private:
  Seen& seen_;
};

class OtherVersion : public ServiceVersion {
 public:
  DWORD Version() override { return 0x02030004; }
};

// Records message numbers and driver indices in the order they are reported, so the test can
// compare whole sequences.
class Observer : public ServiceObserver {
 public:
  explicit Observer(Seen& seen) : seen_(seen) {}
  void MessageSent(HWND, UINT message, WPARAM, LPARAM) override {
    seen_.messages.push_back(message);
  }
  void DriverDescriptionAsked(UINT index) override { seen_.queries.push_back(index); }

 private:
  Seen& seen_;
};

// Gives an empty string when no driver answers at the index, so a missing driver can be compared
// like a name. Each call also counts as a driver query for the current service's observer.
std::string DriverName(UINT index) {
  char name[80] = {}, version[80] = {};
  if (!capGetDriverDescriptionA(index, name, sizeof name, version, sizeof version)) return "";
  return name;
}

using CaptureServiceTest = PlatformTest;

TEST_F(CaptureServiceTest, EntryPointsAnswerThroughTheCurrentServicesParts) {
  platform_testing::InstallScriptedDriver(0, std::make_shared<DriverScript>(), "Outer");
  // The outer count need not start at 0, so it is compared before and after.
  const int outerBeeps = platform_testing::BeepCount();
  Seen seen;
  {
    CaptureService::Parts parts;
    parts.cameraSystem = std::make_unique<FakeCamera>();
    parts.version = std::make_unique<OtherVersion>();
    parts.dialogs = std::make_unique<RefusingAnswerer>(seen);
    parts.beeps = std::make_unique<Beeps>(seen);
    parts.observer = std::make_unique<Observer>(seen);
    CaptureService service(std::move(parts));
    // Declared after the service, so it is destroyed first and the earlier service is current
    // again before this one goes away.
    CaptureService::Scope scope(service);
    ASSERT_EQ(&CaptureService::Current(), &service);

    EXPECT_EQ(VideoForWindowsVersion(), 0x02030004u);
    MessageBeep(MB_OK);
    EXPECT_EQ(seen.beeps, 1);
    EXPECT_FALSE(AskOkCancel(nullptr, "Capture", "Start?"));
    EXPECT_EQ(seen.dialogs, std::vector<std::string>{"Start?"});
    // Its drivers: the cameras its own system calls find, then the test pattern.
    EXPECT_EQ(DriverName(0), "Fake Camera");
    EXPECT_EQ(DriverName(1), kTestPatternName);
    EXPECT_EQ(seen.queries, (std::vector<UINT>{0, 1}));
    // A message to a window that does not exist is seen too.
    EXPECT_EQ(SendMessageA(HWND(0x7ffff), WM_USER + 5, 0, 0), 0);
    // One entry only: the observer saw no message from the beep, the dialog or the driver queries
    // above.
    EXPECT_EQ(seen.messages, std::vector<UINT>{WM_USER + 5});
  }
  // Back to the service before it, untouched by what happened in the other.
  EXPECT_EQ(VideoForWindowsVersion(), kDefaultServiceVersion);
  EXPECT_EQ(DriverName(0), "Outer");
  EXPECT_EQ(platform_testing::BeepCount(), outerBeeps);
  // Still 2 although DriverName was called again above, because that query went to the outer
  // service.
  EXPECT_EQ(seen.queries.size(), 2u);
}

// Runs three services deep. The checks after each inner scope show that the level around it kept
// its own drivers, beeps and dialogs.
TEST_F(CaptureServiceTest, ScopedServicesNestAndEachKeepsItsOwnState) {
  platform_testing::InstallScriptedDriver(0, std::make_shared<DriverScript>(), "Outer");
  platform_testing::SetServiceVersion(0x05000000);
  const int outerBeeps = platform_testing::BeepCount();
  FakeCamera camera;
  {
    platform_testing::ScopedService cameras(&camera);
    // The version set on the outer service is not inherited; this one starts from the default.
    EXPECT_EQ(VideoForWindowsVersion(), kDefaultServiceVersion);
    EXPECT_EQ(DriverName(0), "Fake Camera");
    // Takes index 0 over from the fake camera, within this service alone.
    platform_testing::InstallScriptedDriver(0, std::make_shared<DriverScript>(), "Middle");
    MessageBeep(MB_OK);
    {
      platform_testing::ScopedService inner;
      platform_testing::RemoveAllDrivers();
      platform_testing::AnswerDialogs(true);
      EXPECT_TRUE(AskOkCancel(nullptr, "Capture", "Inner?"));
      EXPECT_EQ(platform_testing::ShownDialogs(), std::vector<std::string>{"Inner?"});
      EXPECT_EQ(DriverName(0), "");
      // The beep above was counted by the middle service, not this one.
      EXPECT_EQ(platform_testing::BeepCount(), 0);
    }
    EXPECT_EQ(platform_testing::ShownDialogs(), std::vector<std::string>{});
    EXPECT_EQ(DriverName(0), "Middle");
    EXPECT_EQ(platform_testing::BeepCount(), 1);
  }
  EXPECT_EQ(VideoForWindowsVersion(), 0x05000000u);
  EXPECT_EQ(DriverName(0), "Outer");
  EXPECT_EQ(platform_testing::BeepCount(), outerBeeps);
}

TEST_F(CaptureServiceTest, AWindowConnectsToADriverOfTheCurrentServiceThroughItsSystemCalls) {
  // Declared before the service, which is given its address and so must go first.
  FakeCamera camera;
  platform_testing::ScopedService service(&camera);
  // Declared after the service, so it is destroyed while that service is still current.
  auto parent = std::make_unique<TCustomControl>();
  const HWND window =
      capCreateCaptureWindowA("camera", WS_CHILD | WS_VISIBLE, 0, 0, 160, 120, parent->Handle(), 0);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(capDriverConnect(window, 0));
  EXPECT_FALSE(camera.openFds.empty()) << "the camera was opened through the service's calls";
  EXPECT_TRUE(capDriverDisconnect(window));
  EXPECT_TRUE(camera.openFds.empty());
  DestroyWindow(window);
}

}  // namespace
