/*
 * Runs the control against a scripted capture driver and checks the messages it sends, the windows
 * it leaves and the frames its handler receives. The fixture leaves one driver, at index 0, whose
 * shared script records openings, closings and format requests and can be told to refuse them. A
 * message log sees only what is sent while it lives, so the place where a test creates or clears
 * it decides which step is checked. The default connection shows preview, which takes the frame
 * callback away, so tests that need frames connect as caNone or switch preview off first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/capture_status.h"
#include "platform/win32/global_memory.h"

namespace {

class LumipicConnection : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallScriptedDriver(0, script);
  }

  // The handler keeps the bare pointer, so the counter has to be alive whenever a frame is
  // delivered.
  static TOnFrameEvent Counting(int* count) {
    return TOnFrameEvent(nullptr, [count](TObject*, std::int32_t, PVideoHdr) { ++*count; });
  }

  // The last callback message decides what is installed. 0 means the callback was removed and -1
  // that no such message was logged, so a test expecting 0 also proves that the removal was sent.
  LRESULT InstalledCallback(const MessageLog& log) {
    const auto installs = log.Only(WM_CAP_SET_CALLBACK_FRAME);
    return installs.empty() ? -1 : installs.back().lParam;
  }

  // Shared with the installed driver, so a test can still change its behaviour, or read its
  // counts, after SetUp.
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
};

// The callback's address in the form in which it travels as a message's lParam.
const LRESULT kFrameCallback = reinterpret_cast<LRESULT>(&FrameCallback);

TEST_F(LumipicConnection, DefaultConnectSendsItsRequestsInOrder) {
  TLumipic control;
  int frames = 0;
  control.setOnFrame(Counting(&frames));
  MessageLog log;
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  ASSERT_NE(control.CapWnd(), 0u);
  // The callback is set twice: once while connecting, and again after preview is switched on, this
  // time with 0 to remove it.
  EXPECT_EQ(log.Numbers(),
            (std::vector<UINT>{WM_CAP_SET_USER_DATA, WM_CAP_DRIVER_CONNECT, WM_CAP_SET_VIDEOFORMAT,
                               WM_CAP_SET_PREVIEWRATE, WM_CAP_SET_CALLBACK_FRAME,
                               WM_CAP_SET_PREVIEW, WM_CAP_SET_CALLBACK_FRAME}));
  for (const SentMessage& m : log.sent) EXPECT_EQ(m.window, control.CapWnd());
  EXPECT_EQ(log.sent[0].lParam, reinterpret_cast<LPARAM>(&control));
  EXPECT_EQ(log.sent[1].wParam, 0u);
  // 15 frames a second, the control's default, gives 1000 / 15 = 66 whole milliseconds.
  EXPECT_EQ(log.sent[3].wParam, 66u);
  EXPECT_EQ(log.sent[4].lParam, kFrameCallback);
  EXPECT_EQ(log.sent[5].wParam, 1u);
  EXPECT_EQ(log.sent[6].lParam, 0);  // preview on: no frames to the handler
  // The whole control pointer comes back, not 32 bits of it.
  EXPECT_EQ(capGetUserData(control.CapWnd()), reinterpret_cast<LRESULT>(&control));
  // The format asked for takes its size from the control, 160 by 120 by default, and its 24 bits
  // from the default depth.
  ASSERT_EQ(script->formatRequests.size(), 1u);
  EXPECT_EQ(script->formatRequests[0].biBitCount, 24);
  EXPECT_EQ(script->formatRequests[0].biWidth, 160);
  EXPECT_EQ(script->formatRequests[0].biHeight, 120);
}

TEST_F(LumipicConnection, CaptureWindowIsAVisibleChildOfTheControl) {
  TLumipic control;
  control.resize(200, 150);
  control.Connect(0);
  QWidget* window = WindowFromHandle(control.CapWnd())->Widget();
  EXPECT_EQ(window->parentWidget(), &control);
  EXPECT_EQ(window->geometry(), QRect(0, 0, 200, 150));
  EXPECT_EQ(window->objectName(), "Lumipicture");
  EXPECT_FALSE(window->isHidden());
}

TEST_F(LumipicConnection, SecondConnectDoesNothing) {
  // Index 1 gets a working driver, so the second Connect can't fail merely for want of one.
  platform_testing::InstallScriptedDriver(1, std::make_shared<DriverScript>());
  TLumipic control;
  control.Connect(0);
  const HWND window = control.CapWnd();
  MessageLog log;
  control.Connect(1);
  EXPECT_TRUE(log.sent.empty());
  EXPECT_EQ(control.CapWnd(), window);
  EXPECT_EQ(script->opened, 1);
}

TEST_F(LumipicConnection, DriverThatDoesNotAnswerLeavesNoWindow) {
  const std::size_t windows = platform_testing::LiveWindows();
  // Indexes 1 and 9 have no driver installed, while 10 and -1 lie outside the 0 to 9 that Video
  // for Windows allows.
  for (int index : {1, 9, 10, -1}) {
    TLumipic control;
    // Creates the control's own window before counting, so that any window left over after the
    // failed Connect shows as a difference.
    control.Handle();
    const std::size_t withControl = platform_testing::LiveWindows();
    control.Connect(index);
    EXPECT_FALSE(control.Connected()) << index;
    EXPECT_EQ(control.CapWnd(), 0u);
    EXPECT_EQ(platform_testing::LiveWindows(), withControl);
    EXPECT_TRUE(control.findChildren<QWidget*>().isEmpty());
  }
  // Now a driver is present but refuses to open, which has to end in the same way as having none.
  script->refuseOpen = true;
  TLumipic control;
  control.Connect(0);
  EXPECT_FALSE(control.Connected());
  EXPECT_EQ(platform_testing::LiveWindows(), windows + 1);  // only the control's own
}

TEST_F(LumipicConnection, FrameRateBecomesThePreviewPeriod) {
  struct Case {
    int fps;
    WPARAM period;
  };
  // A rate below one frame a second is taken as one, so nothing divides by zero.
  for (const Case& c :
       {Case{15, 66}, Case{90, 11}, Case{1, 1000}, Case{0, 1000}, Case{-5, 1000}, Case{1000, 1}}) {
    // The division drops the remainder: 90 frames a second give 1000 / 90 = 11 ms. At 1000 the
    // period is 1 ms, the shortest in these cases.
    SCOPED_TRACE(c.fps);
    TLumipic control;
    control.setFps(c.fps);
    MessageLog log;
    control.Connect(0);
    ASSERT_EQ(log.Only(WM_CAP_SET_PREVIEWRATE).size(), 1u);
    EXPECT_EQ(log.Only(WM_CAP_SET_PREVIEWRATE)[0].wParam, c.period);
    log.Clear();
    control.setFps(c.fps);  // while connected the rate follows at once
    ASSERT_EQ(log.Only(WM_CAP_SET_PREVIEWRATE).size(), 1u);
    EXPECT_EQ(log.Only(WM_CAP_SET_PREVIEWRATE)[0].wParam, c.period);
    // Only the period is limited; the property keeps what was written, so -5 reads back as -5.
    EXPECT_EQ(control.Fps(), c.fps);
  }
  // Without a connection the rate is merely stored, as there is no capture window to send it to.
  TLumipic unconnected;
  MessageLog log;
  unconnected.setFps(30);
  EXPECT_TRUE(log.sent.empty());
}

TEST_F(LumipicConnection, DepthAndSizeApplyAtTheNextConnection) {
  TLumipic control;
  control.setDepth(vd8bits);
  control.Connect(0);
  ASSERT_EQ(script->formatRequests.size(), 1u);
  EXPECT_EQ(script->formatRequests[0].biBitCount, 8);
  const HWND window = control.CapWnd();
  QWidget* widget = WindowFromHandle(window)->Widget();

  control.setDepth(vd16bits);
  control.resize(320, 240);
  // Neither the new depth nor the new size reaches the driver or the capture window while the
  // connection lasts.
  EXPECT_EQ(script->formatRequests.size(), 1u);
  EXPECT_EQ(widget->size(), QSize(160, 120));

  ASSERT_TRUE(control.ConnectDriver(0));  // a new format of the new size, same window
  ASSERT_EQ(script->formatRequests.size(), 2u);
  EXPECT_EQ(script->formatRequests[1].biBitCount, 16);
  EXPECT_EQ(script->formatRequests[1].biWidth, 320);
  EXPECT_EQ(control.CapWnd(), window);
  // ConnectDriver asks the driver for 320 by 240 but leaves the existing window at its old size.
  // Only the new window made by Disconnect and Connect below takes the control's size.
  EXPECT_EQ(widget->size(), QSize(160, 120));

  control.Disconnect();
  control.Connect(0);
  EXPECT_EQ(WindowFromHandle(control.CapWnd())->Widget()->size(), QSize(320, 240));
}

TEST_F(LumipicConnection, RefusedFormatKeepsTheConnection) {
  // Turns down whatever is asked for. The control asks for a width of 160, so the 320 read back
  // below can't have come from its request.
  script->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
  TLumipic control;
  control.Connect(0);
  EXPECT_TRUE(control.Connected());
  BITMAPINFOHEADER header{};
  ASSERT_TRUE(capGetVideoFormat(control.CapWnd(), &header, sizeof header));
  EXPECT_EQ(header.biWidth, 320);  // the driver's own format
}

TEST_F(LumipicConnection, ConnectAsNoneKeepsTheFrameCallback) {
  TLumipic control;
  int frames = 0;
  control.setOnFrame(Counting(&frames));
  control.setConnectAs(caNone);
  MessageLog log;
  control.Connect(0);
  const std::vector<UINT> numbers = log.Numbers();
  // Guards the step back of five from the end, which would be invalid on a shorter list.
  ASSERT_GE(numbers.size(), 5u);
  const std::vector<UINT> tail(numbers.end() - 5, numbers.end());
  // Connecting as caNone switches preview and then overlay off, and each switch is followed by
  // setting the callback anew. The last of these leaves it installed.
  EXPECT_EQ(tail, (std::vector<UINT>{WM_CAP_SET_CALLBACK_FRAME, WM_CAP_SET_PREVIEW,
                                     WM_CAP_SET_CALLBACK_FRAME, WM_CAP_SET_OVERLAY,
                                     WM_CAP_SET_CALLBACK_FRAME}));
  EXPECT_EQ(log.Only(WM_CAP_SET_PREVIEW)[0].wParam, 0u);
  EXPECT_EQ(log.Only(WM_CAP_SET_OVERLAY)[0].wParam, 0u);
  EXPECT_EQ(InstalledCallback(log), kFrameCallback);
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(frames, 1);
}

TEST_F(LumipicConnection, ConnectAsOverlayWithADriverThatCannot) {
  TLumipic control;
  int frames = 0;
  control.setOnFrame(Counting(&frames));
  control.setConnectAs(caOverlay);
  MessageLog log;
  control.Connect(0);
  EXPECT_TRUE(control.Connected());
  // The overlay request is sent once and its refusal does not undo the connection.
  EXPECT_EQ(log.Only(WM_CAP_SET_OVERLAY).size(), 1u);
  EXPECT_EQ(InstalledCallback(log), 0);  // removed whatever the driver answered
}

TEST_F(LumipicConnection, SwitchingDisplayModesMovesTheFrameCallback) {
  script->canOverlay = true;
  TLumipic control;
  int frames = 0;
  control.setOnFrame(Counting(&frames));
  control.Connect(0);
  MessageLog log;
  // Each step gives one switch and the callback expected after it: 0 while the window shows video
  // itself, the frame callback once it no longer does.
  struct Step {
    std::function<void()> action;
    LRESULT callback;
  };
  for (const Step& step : std::vector<Step>{{[&] { control.SetPreview(true); }, 0},
                                            {[&] { control.SetPreview(false); }, kFrameCallback},
                                            {[&] { control.SetOverlay(true); }, 0},
                                            {[&] { control.SetOverlay(false); }, kFrameCallback}}) {
    // Leaves only this step's messages in the log, so an earlier callback can't be taken for this
    // one's.
    log.Clear();
    step.action();
    // One message switches the mode and one sets the callback to match.
    ASSERT_EQ(log.sent.size(), 2u);
    EXPECT_EQ(InstalledCallback(log), step.callback);
  }
  log.Clear();
  control.SetScale(true);
  // Scaling does not affect who receives frames, so no callback message goes with it.
  EXPECT_EQ(log.Numbers(), std::vector<UINT>{WM_CAP_SET_SCALE});
  EXPECT_EQ(log.sent[0].wParam, 1u);
  CAPSTATUS status{};
  ASSERT_TRUE(capGetStatus(control.CapWnd(), &status, sizeof status));
  EXPECT_TRUE(status.fScale);
  EXPECT_FALSE(status.fLiveWindow);
}

TEST_F(LumipicConnection, WithoutAHandlerTheCallbackIsNeverInstalled) {
  TLumipic control;
  control.setConnectAs(caNone);
  MessageLog log;
  control.Connect(0);
  // Messages that set the callback may still be sent, but each has to carry 0.
  for (const SentMessage& m : log.Only(WM_CAP_SET_CALLBACK_FRAME)) EXPECT_EQ(m.lParam, 0);

  // Called anyway, it answers TRUE and allocates nothing, not even the format.
  log.Clear();
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  std::uint8_t bytes[16] = {};
  VIDEOHDR header{};
  header.lpData = bytes;
  header.dwBytesUsed = sizeof bytes;
  EXPECT_EQ(FrameCallback(control.CapWnd(), &header), TRUE);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
  // The one message fetches the control from the window. Finding no handler there, the callback
  // returns before it asks for the format.
  EXPECT_EQ(log.Numbers(), std::vector<UINT>{WM_CAP_GET_USER_DATA});
}

TEST_F(LumipicConnection, WritingOnFrameWhileConnected) {
  // A handler set after connecting receives frames at once when the window shows no video
  // itself, and none while it shows preview; an emptied handler stops them.
  TLumipic control;
  control.Connect(0);
  int frames = 0;
  MessageLog log;
  control.setOnFrame(Counting(&frames));
  EXPECT_EQ(InstalledCallback(log), 0);  // preview is on
  control.SetPreview(false);
  EXPECT_EQ(InstalledCallback(log), kFrameCallback);
  // An empty handler counts as none, so the callback is removed although the window shows no
  // video.
  control.setOnFrame(TOnFrameEvent());
  EXPECT_EQ(InstalledCallback(log), 0);
  control.setOnFrame(Counting(&frames));
  EXPECT_EQ(InstalledCallback(log), kFrameCallback);
  platform_testing::DeliverFrameNow(control.CapWnd());
  EXPECT_EQ(frames, 1);
  // While designing, nothing is sent.
  control.setDesigning(true);
  log.Clear();
  // The same write sent a callback message above, when the control was not designing.
  control.setOnFrame(TOnFrameEvent());
  EXPECT_TRUE(log.sent.empty());
}

TEST_F(LumipicConnection, AfterDisconnectEveryRequestFails) {
  TLumipic control;
  // Makes the control's own window part of the count, which must be back to this value after
  // Disconnect.
  control.Handle();
  const std::size_t windows = platform_testing::LiveWindows();
  control.Connect(0);
  const HWND window = control.CapWnd();
  MessageLog log;
  control.Disconnect();
  // Both callbacks are cleared before the driver is let go, so no frame can reach the control
  // during the disconnection.
  EXPECT_EQ(log.Numbers(), (std::vector<UINT>{WM_CAP_SET_CALLBACK_FRAME, WM_CAP_SET_CALLBACK_YIELD,
                                              WM_CAP_DRIVER_DISCONNECT}));
  EXPECT_FALSE(control.Connected());
  EXPECT_EQ(control.CapWnd(), 0u);
  EXPECT_EQ(IsWindow(window), FALSE);
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
  EXPECT_EQ(script->closed, 1);
  log.Clear();
  control.Disconnect();  // not connected: nothing sent
  EXPECT_TRUE(log.sent.empty());
  // ConnectDriver works on an existing capture window and does not create one, so it fails here
  // although the driver is available.
  EXPECT_FALSE(control.ConnectDriver(0));
  // These requests use the handle of the destroyed window on purpose: they have to answer FALSE or
  // 0.
  EXPECT_FALSE(capPreview(window, true));
  EXPECT_FALSE(control.StopCapture());
  EXPECT_FALSE(control.CopyToClipboard());
  EXPECT_EQ(capGetVideoFormatSize(window), 0);
  EXPECT_EQ(capGetUserData(window), 0);
}

TEST_F(LumipicConnection, DestroyingAConnectedControlLeavesNothingBehind) {
  const std::size_t windows = platform_testing::LiveWindows();
  const std::size_t blocks = platform_testing::LiveGlobalBlocks();
  {
    TLumipic control;
    int frames = 0;
    control.setOnFrame(Counting(&frames));
    control.setConnectAs(caNone);
    control.Connect(0);
    // A frame has passed through by the time the control goes, so memory kept for frames would
    // show up in the block count.
    platform_testing::DeliverFrameNow(control.CapWnd());
  }
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
  // The destructor has to close the driver itself, as the scope ends without a call to Disconnect.
  EXPECT_EQ(script->opened, script->closed);
}

TEST_F(LumipicConnection, DisconnectOrDestroyFromInsideTheFrameHandler) {
  const std::size_t windows = platform_testing::LiveWindows();
  // Allocated on the heap because the second handler deletes it.
  auto* control = new TLumipic;
  control->setConnectAs(caNone);
  control->setOnFrame(TOnFrameEvent(nullptr, [&](TObject* sender, std::int32_t, PVideoHdr) {
    static_cast<TLumipic*>(sender)->Disconnect();
  }));
  control->Connect(0);
  const HWND window = control->CapWnd();
  // The frame counts as delivered even though its handler disconnected and the window is gone on
  // return.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(window));
  EXPECT_FALSE(control->Connected());
  EXPECT_FALSE(platform_testing::DeliverFrameNow(window));

  // Also shows that a control disconnected from within its handler can be connected again. Once
  // this handler has run, the control pointer dangles and must not be used.
  control->setOnFrame(TOnFrameEvent(nullptr, [&](TObject* sender, std::int32_t h, PVideoHdr) {
    delete static_cast<TLumipic*>(sender);
    EXPECT_NE(GlobalLock(h), nullptr);  // the frame stays valid until the handler returns
    GlobalUnlock(h);
  }));
  control->Connect(0);
  // CapWnd is read before the delivery starts, while the control still exists.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control->CapWnd()));
  // Equal to the count from before the control was made, so its own window has gone along with the
  // capture window.
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
  // Holds over both connections: one closed by Disconnect, the other by the destructor.
  EXPECT_EQ(script->opened, script->closed);
}

}  // namespace
