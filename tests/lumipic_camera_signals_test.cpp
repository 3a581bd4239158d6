// What an application connected to the control's signals is told about a V4L2 camera (the
// fake one): a camera it may not open, one that another program holds, one unplugged while
// it streams.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "platform/testing/fake_camera.h"

namespace {

using Code = TLumipic::ErrorCode;

// Puts the fake camera system in place before the drivers are listed again, since that listing is
// what gives the fake index 0. It is taken out again in TearDown, while the member it points to is
// still alive.
class CameraSignals : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();  // the fake camera at index 0
  }
  void TearDown() override {
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  FakeCamera fake;
};

TEST_F(CameraSignals, CamerasThatCannotBeOpenedSayWhatToDo) {
  struct Case {
    int error;  // what opening the device node answers
    Code code;
    const char* says;
  };
  for (const Case& c : {Case{EACCES, Code::PermissionDenied, "group \"video\""},
                        Case{EBUSY, Code::DeviceBusy, "in use by another program"}}) {
    SCOPED_TRACE(c.says);
    TLumipic control;  // lists the camera while it still answers
    // Set only once the control exists, so the failure hits the opening in Connect and not the
    // listing of cameras.
    fake.openError = c.error;
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    QSignalSpy connected(&control, &TLumipic::connected);
    control.Connect(0);
    EXPECT_FALSE(control.Connected());
    EXPECT_EQ(connected.count(), 0);
    // One failed connection gives one error, with the code as its first argument and the readable
    // text as its second.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Code>(), c.code);
    EXPECT_TRUE(errors[0][1].toString().contains(c.says)) << errors[0][1].toString().toStdString();
    // Lets the next case's control find an answering camera when it is constructed.
    fake.openError = 0;
  }
}

// No open error is scripted here: the second control is told the device is busy purely because the
// first one holds it.
TEST_F(CameraSignals, ACameraHeldByAnotherControlIsBusy) {
  TLumipic first;
  first.setConnectAs(caNone);
  first.Connect(0);
  ASSERT_TRUE(first.Connected());
  TLumipic second;
  QSignalSpy errors(&second, &TLumipic::errorOccurred);
  second.Connect(0);
  EXPECT_FALSE(second.Connected());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<Code>(), Code::DeviceBusy);
}

TEST_F(CameraSignals, UnpluggedCameraIsToldAndDisconnected) {
  TLumipic control;
  control.setConnectAs(caNone);
  int frames = 0;
  QObject::connect(&control, &TLumipic::frameCaptured, [&](const QImage&, qint64) { ++frames; });
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  QSignalSpy lost(&control, &TLumipic::deviceLost);
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  fake.Produce(1);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(frames, 1);
  fake.unplugged = true;
  // The next attempt to take a frame fails with ENODEV, as it does once the device node's hardware
  // has gone.
  fake.dequeueErrors = {ENODEV};
  EXPECT_FALSE(platform_testing::DeliverFrameNow(control.CapWnd()));
  // The wait succeeds only for a signal emitted after it begins, so deviceLost has to come from
  // the event loop and not from within the failed delivery above.
  ASSERT_TRUE(lost.wait(1000));
  EXPECT_FALSE(control.Connected());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<Code>(), Code::DeviceLost);
  EXPECT_TRUE(errors[0][1].toString().contains("unplugged"))
      << errors[0][1].toString().toStdString();
  // The descriptor has to be closed even though the device behind it is gone.
  EXPECT_TRUE(fake.openFds.empty());
}

}  // namespace
