// A control connected by a device's id, and its format chosen by value, against the fake
// camera and the test pattern.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "control/lumipic_devices.h"
#include "fixtures.h"
#include "platform/testing/fake_camera.h"
#include "platform/testing/scripted_driver.h"

namespace {

using Code = TLumipic::ErrorCode;
using Lumipic::CameraDevice;
using Lumipic::CameraFormat;
using Lumipic::CameraList;

constexpr quint32 kYuyv = V4L2_PIX_FMT_YUYV;
constexpr quint32 kMjpg = V4L2_PIX_FMT_MJPEG;

// Puts a fake camera in place of the machine's own and gives each test an unconnected control.
// Tests compare what the control reports with what the fake was asked to do.
class ConnectById : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fake is put in place before the drivers are reset, so that the reset works with it and
    // not with the machine's cameras.
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    control.setConnectAs(caNone);
    // The control's own rule asks for 24-bit rows at its size: a size and format the camera has.
    fake.formats = {kYuyv, kMjpg, V4L2_PIX_FMT_BGR24};
    control.resize(640, 480);
  }
  void TearDown() override {
    // The control lets go of its camera while the fake is still installed; the fake is taken out
    // only afterwards.
    control.Disconnect();
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  // Lists the cameras afresh on each call, so plugging and unplugging show at once. nth is counted
  // down only on devices of the wanted kind: with nth = 1 the first match lowers it to 0 and the
  // second is returned. Too few matches give an empty id.
  QString IdOf(CameraDevice::Kind kind, int nth = 0) {
    for (const CameraDevice& device : CameraList().cameras()) {
      if (device.kind() == kind && nth-- == 0) return device.id();
    }
    return {};
  }
  // The node the control's camera was opened on: N of /dev/videoN, -1 for none.
  int OpenNode() const { return fake.openFds.empty() ? -1 : fake.NodeOf(*fake.openFds.begin()); }
  // Asks the capture window, not the fake, for the format in use. The header starts zeroed, so a
  // format that can't be read shows as zeros, and only the header is fetched, without an 8-bit
  // format's palette.
  BITMAPINFOHEADER WindowFormat() const {
    BITMAPINFOHEADER header{};
    capGetVideoFormat(control.CapWnd(), &header, sizeof header);
    return header;
  }

  // Declared before the control, so it is destroyed after it and outlives any use the control
  // makes of it.
  FakeCamera fake;
  TLumipic control;
};

TEST_F(ConnectById, ConnectsTheCameraTheIdNamesAndSwitchesWhileConnected) {
  fake.PlugCamera();  // two alike: only the id tells them apart
  const QString second = IdOf(CameraDevice::Kind::V4l2, 1);
  ASSERT_FALSE(second.isEmpty());
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  QSignalSpy connected(&control, &TLumipic::connected);
  ASSERT_TRUE(control.ConnectCamera(second));
  EXPECT_TRUE(control.Connected());
  // The second camera is node 2, not 1, so taking its place in the list for a node number would
  // fail here.
  EXPECT_EQ(OpenNode(), 2);
  EXPECT_EQ(connected.count(), 1);

  // Connected, the id switches the driver as ConnectDriver does: the camera is let go.
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::TestPattern)));
  EXPECT_TRUE(control.Connected());
  EXPECT_TRUE(fake.openFds.empty());
  EXPECT_EQ(errors.count(), 0);
}

TEST_F(ConnectById, AStaleIdIsRefusedWithAReason) {
  fake.PlugCamera();
  // The id is read while the camera is still plugged in, which makes it one that was valid and
  // then went stale.
  const QString gone = IdOf(CameraDevice::Kind::V4l2, 1);
  fake.UnplugCamera();
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  // Counted after the listing above, so any opens that made are left out of the comparison.
  const long before = fake.opens;
  for (const QString& id : {gone, QString("/dev/v4l/by-id/never-there"), QString()}) {
    SCOPED_TRACE(id.toStdString());
    // The spy gathers signals across rounds; clearing it lets each id be held to exactly one
    // error.
    errors.clear();
    EXPECT_FALSE(control.ConnectCamera(id));
    EXPECT_FALSE(control.Connected());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Code>(), Code::DeviceLost);
    EXPECT_TRUE(errors[0][1].toString().contains("\"" + id + "\""))
        << errors[0][1].toString().toStdString();
  }
  EXPECT_EQ(fake.opens, before) << "nothing was opened for a stale id";
  // Connected, a stale id leaves the connection as it is.
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  const long opens = fake.opens;
  EXPECT_FALSE(control.ConnectCamera(gone));
  EXPECT_TRUE(control.Connected());
  EXPECT_EQ(OpenNode(), 0);
  EXPECT_EQ(fake.opens, opens);
}

TEST_F(ConnectById, AFormatChosenBeforeConnectingIsAskedForInPlaceOfTheControlsSize) {
  // Pixel format and size both differ from what the control would ask for by itself (24-bit rows
  // at 640 x 480), so a match can only come from the choice.
  const CameraFormat chosen(kMjpg, {320, 240}, 15);
  ASSERT_TRUE(control.SetCameraFormat(chosen));
  EXPECT_EQ(control.ChosenCameraFormat(), chosen);
  EXPECT_EQ(fake.setFormats, 0) << "kept until connecting";
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  EXPECT_EQ(fake.pixelFormat, kMjpg);
  EXPECT_EQ(fake.size.width, 320u);
  EXPECT_EQ(fake.size.height, 240u);
  // V4L2 states the time per frame as a fraction of a second, so 15 frames a second appears as the
  // denominator of 1/15.
  EXPECT_EQ(fake.interval.denominator, 15u);
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 15);
  EXPECT_EQ(WindowFormat().biCompression, FOURCC_MJPG);

  // A null format puts the control's size back at the next connection.
  control.Disconnect();
  ASSERT_TRUE(control.SetCameraFormat(CameraFormat()));
  EXPECT_TRUE(control.ChosenCameraFormat().isNull());
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  EXPECT_EQ(fake.size.width, 640u) << "the control's size";
  EXPECT_EQ(fake.pixelFormat, V4L2_PIX_FMT_BGR24);
  EXPECT_EQ(WindowFormat().biCompression, DWORD(BI_RGB));
  EXPECT_EQ(WindowFormat().biBitCount, 24);
}

TEST_F(ConnectById, AFormatChosenWhileConnectedChangesTheDeviceNow) {
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  // The spies are made after connecting, so they count only what the format change itself emits.
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  QSignalSpy rate(&control, &TLumipic::FpsInUseChanged);
  ASSERT_TRUE(control.SetCameraFormat({kYuyv, {320, 240}, 5}));
  EXPECT_EQ(fake.pixelFormat, kYuyv);
  EXPECT_EQ(fake.size.width, 320u);
  EXPECT_EQ(fake.interval.denominator, 5u);
  EXPECT_EQ(WindowFormat().biWidth, 320);
  EXPECT_DOUBLE_EQ(control.FpsInUse(), 5);
  EXPECT_EQ(rate.count(), 1);
  // Without a rate, the size and pixel format change and the rate stays.
  ASSERT_TRUE(control.SetCameraFormat({kMjpg, {640, 480}}));
  EXPECT_EQ(fake.pixelFormat, kMjpg);
  EXPECT_EQ(WindowFormat().biWidth, 640);
  EXPECT_EQ(fake.interval.denominator, 5u);
  EXPECT_EQ(errors.count(), 0);
}

TEST_F(ConnectById, AFormatTheDeviceLacksIsRefusedAndNothingChanges) {
  ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  ASSERT_TRUE(control.SetCameraFormat({kYuyv, {640, 480}, 15}));
  // Comparing the numbers of calls, not just the resulting values, shows that a refused format
  // never reaches the device; setting it and then restoring the old one would fail.
  const int setFormats = fake.setFormats, sParms = fake.sParmCalls;
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  struct Case {
    const char* lacks;
    CameraFormat format;
  };
  // Each case departs from the accepted format in one respect. 29.9 must not be rounded to a
  // listed rate, and a pixel format without a size is an error, unlike the null CameraFormat that
  // clears the choice.
  for (const Case& c : {Case{"size", {kYuyv, {800, 600}, 15}},
                        Case{"pixel format", {V4L2_PIX_FMT_NV12, {640, 480}, 15}},
                        Case{"rate", {kYuyv, {640, 480}, 60}},
                        Case{"a nearly listed rate", {kYuyv, {640, 480}, 29.9}},
                        Case{"no size", {kYuyv, {}, 15}}}) {
    SCOPED_TRACE(c.lacks);
    errors.clear();
    EXPECT_FALSE(control.SetCameraFormat(c.format));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Code>(), Code::FormatRefused);
    EXPECT_FALSE(errors[0][1].toString().isEmpty());
    EXPECT_EQ(fake.setFormats, setFormats);
    EXPECT_EQ(fake.sParmCalls, sParms);
    EXPECT_EQ(fake.pixelFormat, kYuyv);
    EXPECT_EQ(fake.size.width, 640u);
    EXPECT_EQ(fake.interval.denominator, 15u);
    // The earlier choice survives the refusal and is not replaced by the failed one.
    EXPECT_EQ(control.ChosenCameraFormat(), CameraFormat(kYuyv, {640, 480}, 15));
  }
}

TEST_F(ConnectById, ALackedFormatChosenBeforeConnectingLeavesTheConnectionStanding) {
  // With nothing connected there is no device to check against, so even 800 x 600 is accepted; the
  // refusal comes at connecting, after the spy is in place.
  ASSERT_TRUE(control.SetCameraFormat({kYuyv, {800, 600}, 30}));
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  EXPECT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::V4l2)));
  EXPECT_TRUE(control.Connected());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<Code>(), Code::FormatRefused);
  EXPECT_TRUE(errors[0][1].toString().contains("800 x 600"))
      << errors[0][1].toString().toStdString();
  // The control does not fall back to its own size either: the device keeps the format it had.
  EXPECT_EQ(fake.setFormats, 0);
}

TEST_F(ConnectById, TheTestPatternTakesAFormatByValue) {
  struct Case {
    const char* code;
    QSize size;
    double rate;
    DWORD compression;
    WORD bits;
  };
  for (const Case& c : {Case{"YUYV", {320, 240}, 30, FOURCC_YUY2, 16},
                        Case{"MJPG", {1280, 720}, 60, FOURCC_MJPG, 24},
                        Case{"BGR3", {642, 362}, 12.5, BI_RGB, 24},  // beyond what it lists
                        Case{"PAL8", {160, 120}, 5, BI_RGB, 8}}) {
    SCOPED_TRACE(c.code);
    // Each round starts unconnected, so the format is taken up by the connection and not by a
    // change to a running one. In the first round there is nothing to disconnect.
    control.Disconnect();
    ASSERT_TRUE(control.SetCameraFormat({CameraFormat::fourcc(c.code), c.size, c.rate}));
    ASSERT_TRUE(control.ConnectCamera(IdOf(CameraDevice::Kind::TestPattern)));
    const BITMAPINFOHEADER header = WindowFormat();
    EXPECT_EQ(header.biCompression, c.compression);
    EXPECT_EQ(header.biBitCount, c.bits);
    EXPECT_EQ(header.biWidth, c.size.width());
    // The sign of biHeight only tells the order of the rows, negative for top-down, so the size is
    // compared without it.
    EXPECT_EQ(std::abs(header.biHeight), c.size.height());
    // The tolerance allows for a frame time kept in whole microseconds: 60 a second is 16666.67,
    // and 16667 gives back 59.9988.
    EXPECT_NEAR(control.FpsInUse(), c.rate, 0.01);
  }
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  // Being unlisted is not the reason for these refusals, as 642 x 362 was taken above. The three
  // fail on a pixel format, on an odd width for YUYV, whose pixels share colour in pairs, and on
  // an excessive rate.
  EXPECT_FALSE(control.SetCameraFormat({CameraFormat::fourcc("NV12"), {320, 240}, 30}));
  EXPECT_FALSE(control.SetCameraFormat({CameraFormat::fourcc("YUYV"), {321, 240}, 30}));
  EXPECT_FALSE(control.SetCameraFormat({CameraFormat::fourcc("YUYV"), {320, 240}, 5000}));
  EXPECT_EQ(errors.count(), 3);
  // 160 is the width from the last case, PAL8, so the refusals left the running format alone.
  EXPECT_EQ(WindowFormat().biWidth, 160);
}

TEST_F(ConnectById, AScriptedDriverHasNoFormatsByValue) {
  platform_testing::InstallScriptedDriver(5, std::make_shared<DriverScript>());
  control.Connect(5);
  ASSERT_TRUE(control.Connected());
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  // The fake camera takes YUYV at 320 x 240 in an earlier test, so what is refused here is
  // choosing by value on this kind of driver, not an odd format.
  EXPECT_FALSE(control.SetCameraFormat({kYuyv, {320, 240}, 30}));
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<Code>(), Code::FormatRefused);
}

}  // namespace
