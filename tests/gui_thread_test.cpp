// The platform belongs to the GUI thread: from any other thread every entry point answers as
// for a handle that names nothing, says why once, and leaves the GUI thread's blocks, windows,
// bitmaps and driver list as they were, even while frames flow.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLoggingCategory>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "frame_capture.h"
#include "platform/testing.h"
#include "platform/toolkit/image.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/gdi.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/window.h"

namespace {

void OnWorker(const std::function<void()>& work) {
  std::thread worker(work);
  worker.join();
}

// The platform's warnings while it lives, from whichever thread gives them.
class WarningLog {
 public:
  WarningLog() {
    QLoggingCategory::setFilterRules("lumipic.*.warning=true");
    std::lock_guard lock(mutex_);
    active_ = this;
    previous_ = qInstallMessageHandler(&WarningLog::Handle);
  }
  ~WarningLog() {
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules("");
    std::lock_guard lock(mutex_);
    active_ = nullptr;
  }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;

  std::vector<std::string> Refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(mutex_);
    const bool ours = context.category && std::strncmp(context.category, "lumipic.", 8) == 0;
    if (active_ && ours && type == QtWarningMsg && text.contains("refused")) {
      active_->refusals_.push_back(text.toStdString());
    }
  }

  static inline std::mutex mutex_;
  static inline WarningLog* active_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  std::vector<std::string> refusals_;
};

// A window that counts what it is sent, with a widget that shows where it was placed.
class CountingWindow : public WindowObject {
 public:
  QWidget* Widget() override { return &widget; }
  LRESULT WindowProc(UINT, WPARAM, LPARAM) override {
    ++received;
    return 1;
  }
  QWidget widget;
  int received = 0;
};

// A window with no widget, which a worker may delete without Qt objecting.
class BareWindow : public WindowObject {
 public:
  QWidget* Widget() override { return nullptr; }
};

class SurfaceForTest : public BitmapSurface {
 public:
  SurfaceForTest() : pixels(4, 4, QImage::Format_RGB32) { pixels.fill(0xff123456u); }
  QImage& Pixels() override { return pixels; }
  void PixelsChanged() override {}
  QImage pixels;
};

// Everything a worker could reach on the GUI thread: a locked block with known bytes, a placed
// window, a window that has no handle yet, a bitmap with its device context, a DIB to write
// into it, and one installed driver.
class GuiThreadTest : public PlatformTest {
 public:
  static constexpr std::size_t kBlockBytes = 64;

  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallTestPattern(0);
    block = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
    ASSERT_NE(block, 0u);
    auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));  // stays locked once
    for (std::size_t i = 0; i < kBlockBytes; ++i) bytes[i] = std::uint8_t(i * 7 + 1);
    window.widget.setGeometry(10, 20, 30, 40);
    windowHandle = window.Handle();
    bitmap = RegisterBitmap(&surface);
    dc = RegisterDeviceContext();
    format = MakeFormatBlock(4, 4, 32, BI_RGB, 0);
    bits.assign(4 * 4 * 4, 0xee);
    Snapshot();
  }

  // The counts ExpectGuiStateUntouched holds the GUI thread to.
  void Snapshot() {
    windows = platform_testing::LiveWindows();
    blocks = platform_testing::LiveGlobalBlocks();
    queries = platform_testing::DriverDescriptionQueries().size();
  }

  void TearDown() override {
    ReleaseDeviceContext(dc);
    ReleaseBitmap(bitmap);
    GlobalUnlock(block);
    GlobalFree(block);
    PlatformTest::TearDown();
  }

  const BITMAPINFO* Format() const { return reinterpret_cast<const BITMAPINFO*>(format.data()); }

  // What the worker could have changed, looked at from the GUI thread.
  void ExpectGuiStateUntouched() {
    EXPECT_EQ(GlobalSize(block), kBlockBytes);
    auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    for (std::size_t i = 0; i < kBlockBytes; ++i) {
      ASSERT_EQ(bytes[i], std::uint8_t(i * 7 + 1)) << "byte " << i;
    }
    // Exactly one lock before this test's own: one unlock keeps it locked, the next does not.
    EXPECT_EQ(GlobalUnlock(block), TRUE);
    EXPECT_EQ(GlobalUnlock(block), FALSE);
    GlobalLock(block);
    EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
    EXPECT_EQ(platform_testing::LiveWindows(), windows);
    EXPECT_EQ(IsWindow(windowHandle), TRUE);
    EXPECT_EQ(window.received, 0);
    EXPECT_EQ(window.widget.geometry(), QRect(10, 20, 30, 40));
    EXPECT_FALSE(unnamed.HandleAllocated());
    EXPECT_EQ(surface.pixels.pixel(0, 0), 0xff123456u);
    EXPECT_EQ(platform_testing::DriverDescriptionQueries().size(), queries);
  }

  HGLOBAL block = 0;
  CountingWindow window;
  HWND windowHandle = 0;
  BareWindow unnamed;
  SurfaceForTest surface;
  SurfaceForTest another;
  HBITMAP bitmap = 0;
  HDC dc = 0;
  std::vector<std::uint8_t> format;
  std::vector<std::uint8_t> bits;
  std::size_t windows = 0;
  std::size_t blocks = 0;
  std::size_t queries = 0;
};

struct Call {
  const char* name;
  std::function<std::intptr_t()> call;
  std::intptr_t refused;  // what a handle that names nothing gets
};

std::vector<Call> EveryEntryPoint(GuiThreadTest& t, const HGLOBAL block, const HWND window,
                                  const HBITMAP bitmap, const HDC dc) {
  const BITMAPINFO* format = t.Format();
  const void* bits = t.bits.data();
  BareWindow* unnamed = &t.unnamed;
  BitmapSurface* another = &t.another;
  return {
      {"GlobalAlloc", [] { return std::intptr_t(GlobalAlloc(GHND, 16)); }, 0},
      {"GlobalLock", [=] { return std::intptr_t(GlobalLock(block)); }, 0},
      {"GlobalUnlock", [=] { return std::intptr_t(GlobalUnlock(block)); }, FALSE},
      {"GlobalFree", [=] { return std::intptr_t(GlobalFree(block)); }, std::intptr_t(block)},
      {"GlobalSize", [=] { return std::intptr_t(GlobalSize(block)); }, 0},
      {"SendMessageA", [=] { return std::intptr_t(SendMessageA(window, WM_USER + 1, 2, 3)); }, 0},
      {"DestroyWindow", [=] { return std::intptr_t(DestroyWindow(window)); }, FALSE},
      {"MoveWindow", [=] { return std::intptr_t(MoveWindow(window, 0, 0, 5, 5, TRUE)); }, FALSE},
      {"IsWindow", [=] { return std::intptr_t(IsWindow(window)); }, FALSE},
      {"WindowFromHandle", [=] { return std::intptr_t(WindowFromHandle(window)); }, 0},
      {"a window's first handle", [=] { return std::intptr_t(unnamed->Handle()); }, 0},
      {"capCreateCaptureWindowA",
       [=] {
         return std::intptr_t(
             capCreateCaptureWindowA("worker", WS_CHILD | WS_VISIBLE, 0, 0, 8, 8, window, 0));
       },
       0},
      {"capGetDriverDescriptionA",
       [] {
         char name[16], version[16];
         std::memset(name, 'x', sizeof name);
         std::memset(version, 'x', sizeof version);
         const BOOL found = capGetDriverDescriptionA(0, name, sizeof name, version, sizeof version);
         // Refused before a byte is written.
         const bool untouched = name[0] == 'x' && version[0] == 'x';
         return untouched ? std::intptr_t(found) : std::intptr_t(-1);
       },
       FALSE},
      {"VideoForWindowsVersion", [] { return std::intptr_t(VideoForWindowsVersion()); }, 0},
      {"ICImageDecompress",
       [=] { return std::intptr_t(ICImageDecompress(0, 0, format, bits, nullptr)); }, 0},
      {"SetDIBits",
       [=] { return std::intptr_t(SetDIBits(dc, bitmap, 0, 4, bits, format, DIB_RGB_COLORS)); }, 0},
      {"RegisterBitmap", [=] { return std::intptr_t(RegisterBitmap(another)); }, 0},
      {"RegisterDeviceContext", [] { return std::intptr_t(RegisterDeviceContext()); }, 0},
  };
}

TEST_F(GuiThreadTest, EveryEntryPointAnswersAWorkerAsABadHandleAndChangesNothing) {
  // Each is served on the GUI thread: the worker's answer is the refusal, not what they give.
  ASSERT_EQ(GlobalSize(block), kBlockBytes);
  ASSERT_EQ(IsWindow(windowHandle), TRUE);
  ASSERT_NE(VideoForWindowsVersion(), 0u);
  ASSERT_EQ(SetDIBits(dc, bitmap, 0, 1, bits.data(), Format(), DIB_RGB_COLORS), 1);
  surface.pixels.fill(0xff123456u);

  for (const Call& row : EveryEntryPoint(*this, block, windowHandle, bitmap, dc)) {
    SCOPED_TRACE(row.name);
    std::intptr_t answer = -2;
    OnWorker([&] { answer = row.call(); });
    EXPECT_EQ(answer, row.refused);
    ExpectGuiStateUntouched();
  }
}

TEST_F(GuiThreadTest, ARefusalIsToldOncePerEntryPointAndThread) {
  const std::vector<Call> calls = EveryEntryPoint(*this, block, windowHandle, bitmap, dc);
  WarningLog log;
  OnWorker([&] {
    for (const Call& row : calls) row.call();
  });
  const std::vector<std::string> first = log.Refusals();
  ASSERT_EQ(first.size(), calls.size());
  for (const std::string& text : first) EXPECT_NE(text.find("GUI thread"), std::string::npos);
  // The same thread calling again at every frame adds nothing; another thread is told anew.
  OnWorker([&] {
    for (int round = 0; round < 3; ++round) {
      for (const Call& row : calls) row.call();
    }
  });
  EXPECT_EQ(log.Refusals().size(), 2 * calls.size());
  ExpectGuiStateUntouched();
}

TEST_F(GuiThreadTest, ReleasesFromAWorkerAreCarriedOutOnTheGuiThread) {
  auto picture = std::make_unique<TBitmap>();
  picture->setWidth(4);
  picture->setHeight(4);
  const HBITMAP pictureHandle = picture->Handle();
  const HDC ownDc = RegisterDeviceContext();
  auto bare = std::make_unique<BareWindow>();
  const HWND bareHandle = bare->Handle();
  ASSERT_EQ(SetDIBits(ownDc, pictureHandle, 0, 4, bits.data(), Format(), DIB_RGB_COLORS), 4);
  QCoreApplication::sendPostedEvents();

  OnWorker([&] {
    picture.reset();  // a plain object, which a worker may own at its end
    bare.reset();
    ReleaseDeviceContext(ownDc);
  });
  // The GUI thread's tables were not touched from the worker: the entries go when its events
  // are next handled.
  EXPECT_EQ(platform_testing::LiveWindows(), windows + 1);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
  EXPECT_EQ(IsWindow(bareHandle), FALSE);
  EXPECT_EQ(SetDIBits(ownDc, bitmap, 0, 4, bits.data(), Format(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(SetDIBits(dc, pictureHandle, 0, 4, bits.data(), Format(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(SetDIBits(dc, bitmap, 0, 4, bits.data(), Format(), DIB_RGB_COLORS), 4);
}

// A worker calling everything with the live handles of the frames flowing on the GUI thread:
// every call is refused, and no frame, block or window is disturbed. Under the sanitizers this
// is where a served call would show as an overflow or a race.
TEST_F(GuiThreadTest, AWorkerHammeringWhileFramesFlowIsRefusedAndDisturbsNoFrame) {
  SurfaceForTest shown;  // where each frame's first rows go, as an application shows them
  const HBITMAP shownBitmap = RegisterBitmap(&shown);
  TLumipic control;
  control.setConnectAs(caNone);
  std::atomic<std::uint32_t> frameBlock{0};
  std::vector<std::uint32_t> numbers;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, PVideoHdr v) {
    frameBlock.store(std::uint32_t(h), std::memory_order_relaxed);
    const ReceivedFrame frame = ReadFrameBlock(h, v);
    ASSERT_EQ(frame.image.size(), QSize(160, 120));
    EXPECT_EQ(CompareWithPattern(frame.image, StampedFrameNumber(frame.image)).largest, 0);
    numbers.push_back(StampedFrameNumber(frame.image));
    EXPECT_EQ(SetDIBits(dc, shownBitmap, 0, 4, bits.data(), Format(), DIB_RGB_COLORS), 4);
  }));
  control.Connect(0);
  ASSERT_TRUE(AskCaptureFormat(control.CapWnd(), 160, 120, 24));
  const std::uint32_t captureWindow = control.CapWnd();
  Snapshot();  // with the control's windows and its driver list

  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  int served = 0;
  long calls = 0;
  std::thread worker([&, block = block, bitmap = bitmap, dc = dc] {
    const std::vector<Call> guiWindow = EveryEntryPoint(*this, block, windowHandle, bitmap, dc);
    started.store(true);
    while (!stop.load(std::memory_order_relaxed)) {
      const HGLOBAL frame = frameBlock.load(std::memory_order_relaxed);
      const std::vector<Call> onFrames =
          EveryEntryPoint(*this, frame, HWND(captureWindow), bitmap, dc);
      for (const std::vector<Call>* rows : {&onFrames, &guiWindow}) {
        for (const Call& row : *rows) {
          if (row.call() != row.refused) ++served;
          ++calls;
        }
      }
    }
  });
  while (!started.load()) std::this_thread::yield();
  QElapsedTimer clock;
  clock.start();
  int delivered = 0;
  while (clock.elapsed() < 1000) {
    ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
    ++delivered;
  }
  stop.store(true);
  worker.join();

  ReleaseBitmap(shownBitmap);
  EXPECT_EQ(served, 0) << "of " << calls << " calls";
  std::printf("%d frames, %ld calls refused\n", delivered, calls);
  EXPECT_GT(calls, 0);
  ASSERT_EQ(numbers.size(), std::size_t(delivered));
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_EQ(control.CapWnd(), captureWindow);
  EXPECT_EQ(IsWindow(captureWindow), TRUE);
  ExpectGuiStateUntouched();
}

// The control belongs to the GUI thread too: from a worker every operation and every setter is
// refused before it touches anything, so the connection, the properties, the frame handler and
// the driver list stay as they were, and no signal is emitted.
TEST_F(GuiThreadTest, TheControlRefusesAWorkerAndStaysAsItWas) {
  TLumipic control;
  control.setConnectAs(caNone);
  int frames = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t, PVideoHdr) { ++frames; }));
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  const HWND captureWindow = control.CapWnd();
  const QStringList drivers = control.Drivers();
  int emitted = 0;
  const auto count = [&] { ++emitted; };
  QObject::connect(&control, &TLumipic::OkToCaptureChanged, count);
  QObject::connect(&control, &TLumipic::CaptureAudioChanged, count);
  QObject::connect(&control, &TLumipic::DepthChanged, count);
  QObject::connect(&control, &TLumipic::FpsChanged, count);
  QObject::connect(&control, &TLumipic::ConnectAsChanged, count);
  QObject::connect(&control, &TLumipic::OnFrameChanged, count);
  QObject::connect(&control, &TLumipic::FollowSizeChanged, count);
  QObject::connect(&control, &TLumipic::connected, count);
  QObject::connect(&control, &TLumipic::disconnected, count);
  QObject::connect(&control, &TLumipic::errorOccurred, count);

  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"Connect",
       [&] {
         control.Connect(0);
         return true;
       }},
      {"ConnectDriver", [&] { return !control.ConnectDriver(0); }},
      {"Disconnect",
       [&] {
         control.Disconnect();
         return true;
       }},
      {"SetPreview",
       [&] {
         control.SetPreview(true);
         return true;
       }},
      {"SetOverlay",
       [&] {
         control.SetOverlay(true);
         return true;
       }},
      {"SetScale",
       [&] {
         control.SetScale(true);
         return true;
       }},
      {"StartCapture",
       [&] {
         control.StartCapture("c:\\worker.avi");
         return true;
       }},
      {"StopCapture", [&] { return !control.StopCapture(); }},
      {"DlgVideoFormat", [&] { return !control.DlgVideoFormat(); }},
      {"DlgVideoSource", [&] { return !control.DlgVideoSource(); }},
      {"DlgVideoDisplay", [&] { return !control.DlgVideoDisplay(); }},
      {"DlgVideoCompression", [&] { return !control.DlgVideoCompression(); }},
      {"CopyToClipboard", [&] { return !control.CopyToClipboard(); }},
      {"setOkToCapture",
       [&] {
         control.setOkToCapture(false);
         return true;
       }},
      {"setCaptureAudio",
       [&] {
         control.setCaptureAudio(false);
         return true;
       }},
      {"setDepth",
       [&] {
         control.setDepth(vd8bits);
         return true;
       }},
      {"setFps",
       [&] {
         control.setFps(3);
         return true;
       }},
      {"setConnectAs",
       [&] {
         control.setConnectAs(caOverlay);
         return true;
       }},
      {"setFollowSize",
       [&] {
         control.setFollowSize(true);
         return true;
       }},
      {"setOnFrame",
       [&] {
         control.resetOnFrame();
         return true;
       }},
  };
  for (const auto& [name, call] : calls) {
    bool answeredAsRefused = false;
    OnWorker([&] { answeredAsRefused = call(); });
    EXPECT_TRUE(answeredAsRefused) << name;
    EXPECT_TRUE(control.Connected()) << name;
    EXPECT_EQ(control.CapWnd(), captureWindow) << name;
    EXPECT_EQ(IsWindow(captureWindow), TRUE) << name;
  }
  EXPECT_EQ(emitted, 0);
  EXPECT_TRUE(control.OkToCapture());
  EXPECT_TRUE(control.CaptureAudio());
  EXPECT_EQ(control.Depth(), vd24bits);
  EXPECT_EQ(control.Fps(), 15);
  EXPECT_EQ(control.ConnectAs(), caNone);
  EXPECT_FALSE(control.FollowSize());
  EXPECT_TRUE(control.OnFrame().Assigned());
  EXPECT_EQ(control.Drivers(), drivers);
  // And it still works on its own thread.
  ASSERT_TRUE(platform_testing::DeliverFrameNow(control.CapWnd()));
  EXPECT_EQ(frames, 1);
}

}  // namespace
