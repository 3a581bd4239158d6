// Whatever a callback, a handler or a nested event loop does to the control, its capture window
// or its driver, nothing afterwards touches what that freed: a table of "inside X, do Y". The
// scripted driver keeps every frame in guarded pages, so a stale read faults even inside the
// pixel libraries that no sanitizer watches.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <tuple>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/testing/fake_camera.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/custom_control.h"
#include "platform/win32/global_memory.h"

namespace {

enum class Inside {
  FrameCallback,  // OnFrame, from the window's timer, with preview on as well
  YieldCallback,  // the yield callback of a recording
  FormatDialog,
  SourceDialog,
  DisplayDialog,
  CompressionDialog,
  Confirmation,   // the question before a recording starts
  RecordingLoop,  // OnFrame while a recording runs
};

enum class Action {
  Disconnect,
  Reconnect,  // ConnectDriver on the open window: the driver is replaced
  Grab,       // WM_CAP_GRAB_FRAME: the driver gives up the frame being handed over
  Copy,       // the current frame to the clipboard
  ChangeFormat,
  DestroyControl,
  DestroyParent,
  StartRecording,
  StopRecording,
};

// Without a `default`, a compiler can warn when a new value is missing here. The names become
// parts of test names, which may hold letters, digits and underscores, so "?" is just a way out
// for a value outside the enum.
const char* NameOf(Inside inside) {
  switch (inside) {
    case Inside::FrameCallback:
      return "FrameCallback";
    case Inside::YieldCallback:
      return "YieldCallback";
    case Inside::FormatDialog:
      return "FormatDialog";
    case Inside::SourceDialog:
      return "SourceDialog";
    case Inside::DisplayDialog:
      return "DisplayDialog";
    case Inside::CompressionDialog:
      return "CompressionDialog";
    case Inside::Confirmation:
      return "Confirmation";
    case Inside::RecordingLoop:
      return "RecordingLoop";
  }
  return "?";
}

const char* NameOf(Action action) {
  switch (action) {
    case Action::Disconnect:
      return "Disconnect";
    case Action::Reconnect:
      return "Reconnect";
    case Action::Grab:
      return "Grab";
    case Action::Copy:
      return "Copy";
    case Action::ChangeFormat:
      return "ChangeFormat";
    case Action::DestroyControl:
      return "DestroyControl";
    case Action::DestroyParent:
      return "DestroyParent";
    case Action::StartRecording:
      return "StartRecording";
    case Action::StopRecording:
      return "StopRecording";
  }
  return "?";
}

// The yield callback is a plain function: it reaches the test through this.
std::function<void(HWND)>& YieldHandler() {
  static std::function<void(HWND)> handler;
  return handler;
}

LRESULT Yield(HWND window) {
  if (YieldHandler()) YieldHandler()(window);
  return TRUE;
}

// deleteLater waits for an event loop, and processEvents leaves such deletions alone. Sending the
// DeferredDelete events by type runs them here, where no loop will; the rest of the queue follows.
void FlushDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The base of the tables: a control under a plain parent widget, over one scripted driver. Both
// widgets are held by QPointer, which turns null when its object is deleted, so a test can see
// what an action destroyed. `done` tells whether the action has run.
class Reentrancy : public PlatformTest,
                   public ::testing::WithParamInterface<std::tuple<Inside, Action>> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid());
    // Whatever is stored under the user's data folder goes to the temporary one instead.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    platform_testing::RemoveAllDrivers();
    script->format = DriverScript::MakeFormat(160, 120, 24);
    script->hasDialogs = true;
    platform_testing::InstallScriptedDriver(0, script);
    platform_testing::AnswerDialogs(true);
    // Counted before the control is made, as TearDown counts again after deleting it: what is left
    // over then was leaked.
    windows = platform_testing::LiveWindows();
    blocks = platform_testing::LiveGlobalBlocks();
    parent = new QWidget;
    control = new TLumipic(parent);
    control->setFps(30);
    control->setOkToCapture(false);
    control->setConnectAs(caNone);
  }

  void TearDown() override {
    // The hook and the yield handler can refer to this fixture and its control, so they go before
    // the widgets.
    platform_testing::SetDialogHook(nullptr);
    platform_testing::AnswerDialogs(std::nullopt);
    YieldHandler() = nullptr;
    // Deleting the parent takes the control along. If an action has deleted the parent already,
    // the pointer is null and the delete does nothing. The counts below wait for the deferred
    // deletions, which would otherwise look like leaks.
    delete parent.data();
    FlushDeferredDeletes();
    EXPECT_EQ(platform_testing::LiveWindows(), windows);
    EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
    EXPECT_EQ(script->opened, script->closed);
    qunsetenv("XDG_DATA_HOME");
    PlatformTest::TearDown();
  }

  // Ends whatever recording runs by then; dropped with the control.
  void StopRecordingSoon(int ms) {
    // With the control as its context the timer goes when the control does, so the plain pointer
    // it captures is not used after that.
    QTimer::singleShot(ms, control.data(), [c = control.data()] { c->StopCapture(); });
  }

  // Does `action` once, from wherever it is called.
  void DoOnce(Action action) {
    // `done` is set before the action runs, because the action can bring about another callback,
    // which would otherwise do it again from inside.
    if (std::exchange(done, true)) return;
    switch (action) {
      case Action::Disconnect:
        control->Disconnect();
        break;
      case Action::Reconnect:
        // The new connection comes up in preview and not in the fixture's caNone, so the display
        // changes along with the driver.
        control->setConnectAs(caPreview);
        EXPECT_TRUE(control->ConnectDriver(0));
        break;
      case Action::Grab:
        SendMessageA(control->CapWnd(), WM_CAP_GRAB_FRAME, 0, 0);
        break;
      case Action::Copy:
        control->CopyToClipboard();
        break;
      case Action::ChangeFormat:
        // Smaller than the frames handed over so far, so that a frame given up still looks
        // whole to whoever reads it with the new format.
        SetVideoFormat(control->CapWnd(), 16, 80, 60);
        break;
      case Action::DestroyControl:
        // One of the control's own methods can be further up the call stack here; it has to cope
        // with its object being gone when control comes back to it.
        delete control.data();
        break;
      case Action::DestroyParent:
        delete parent.data();
        break;
      case Action::StartRecording:
        // StartCapture does not return before the recording ends, so the timer that ends it has to
        // be set first.
        StopRecordingSoon(60);
        control->StartCapture(data.filePath("nested.avi"));
        break;
      case Action::StopRecording:
        control->StopCapture();
        break;
    }
  }

  static TOnFrameEvent Handler(std::function<void()> each) {
    return TOnFrameEvent(nullptr,
                         [each = std::move(each)](TObject*, std::int32_t, PVideoHdr) { each(); });
  }

  // Builds one situation, makes the call that leads into it, and lets DoOnce run from inside. A
  // failed ASSERT in here leaves just this function, which is why the test checks `done` again.
  void Enter(Inside inside, Action action) {
    const QString file = data.filePath("inside.avi");
    switch (inside) {
      case Inside::FrameCallback: {
        control->setOnFrame(Handler([this, action] { DoOnce(action); }));
        control->Connect(0);
        ASSERT_TRUE(control->Connected());
        // Preview beside the frame callback, so the frame is drawn after the handler ran; a
        // reconnection switches to preview as the example of the fault has it.
        capPreview(control->CapWnd(), true);
        // The frames come from the window's timer, so the wait has to run the event loop; five
        // seconds bound it.
        EXPECT_TRUE(QTest::qWaitFor([this] { return done; }, 5000));
        break;
      }
      case Inside::YieldCallback:
        // The frame goes on to the frame handler and the preview after the yield callback.
        control->setOnFrame(Handler([] {}));
        control->Connect(0);
        ASSERT_TRUE(control->Connected());
        capPreview(control->CapWnd(), true);
        // The first yield does the action and the next one stops the recording, so the recording
        // goes on past the action wherever the window survives it. The three-second timer below is
        // for the case where no further yield comes.
        YieldHandler() = [this, action](HWND window) {
          if (done) {
            capCaptureStop(window);
          } else {
            DoOnce(action);
          }
        };
        capSetCallbackOnYield(control->CapWnd(), Yield);
        StopRecordingSoon(3000);
        control->StartCapture(file);
        break;
      case Inside::FormatDialog:
      case Inside::SourceDialog:
      case Inside::DisplayDialog:
      case Inside::CompressionDialog: {
        control->setOnFrame(Handler([] {}));
        control->Connect(0);
        ASSERT_TRUE(control->Connected());
        platform_testing::SetDialogHook([this, action](QDialog&) {
          // Frames keep coming while a dialog is open.
          platform_testing::DeliverFrameNow(control->CapWnd());
          DoOnce(action);
        });
        // A plain pointer, since `control` can turn null during the call. One of the four lines
        // below makes its call, and `c` is not used after that call returns.
        TLumipic* const c = control;
        if (inside == Inside::FormatDialog) c->DlgVideoFormat();
        if (inside == Inside::SourceDialog) c->DlgVideoSource();
        if (inside == Inside::DisplayDialog) c->DlgVideoDisplay();
        if (inside == Inside::CompressionDialog) c->DlgVideoCompression();
        break;
      }
      case Inside::Confirmation: {
        control->setOkToCapture(true);
        control->setOnFrame(Handler([] {}));
        control->Connect(0);
        ASSERT_TRUE(control->Connected());
        platform_testing::SetDialogHook([this, action](QDialog&) {
          if (done) return;  // a nested recording asks again
          platform_testing::DeliverFrameNow(control->CapWnd());
          DoOnce(action);
        });
        // After the yes the recording runs on, and after an action such as Grab or Copy nothing
        // else here would end it.
        StopRecordingSoon(100);
        control->StartCapture(file);
        break;
      }
      case Inside::RecordingLoop:
        // The first frame does the action and the next one stops the recording. `control` is
        // checked because the action may have deleted it.
        control->setOnFrame(Handler([this, action] {
          if (done) {
            if (control) control->StopCapture();
          } else {
            DoOnce(action);
          }
        }));
        control->Connect(0);
        ASSERT_TRUE(control->Connected());
        capPreview(control->CapWnd(), true);  // drawn after the handler ran
        StopRecordingSoon(3000);
        control->StartCapture(file);
        break;
    }
    FlushDeferredDeletes();
  }

  // What must hold once X has returned, after Y was done inside it.
  void ExpectSound(Action action) {
    // After a destruction there is no control left to try, so the counts decide: no window above
    // the baseline and as many closes of the driver as opens. The parent must be gone after
    // DestroyParent and still there after DestroyControl.
    if (action == Action::DestroyControl || action == Action::DestroyParent) {
      EXPECT_TRUE(control.isNull());
      EXPECT_EQ(parent.isNull(), action == Action::DestroyParent);
      EXPECT_EQ(platform_testing::LiveWindows(), windows);
      EXPECT_EQ(script->opened, script->closed);
      return;
    }
    ASSERT_FALSE(control.isNull());
    if (action == Action::Disconnect) {
      EXPECT_FALSE(control->Connected());
      EXPECT_EQ(control->CapWnd(), 0u);
      EXPECT_EQ(script->opened, script->closed);
      EXPECT_EQ(platform_testing::LiveWindows(), windows + 1) << "only the control's own window";
      return;
    }
    // Still connected to one driver, and a frame handed over now arrives whole.
    ASSERT_TRUE(control->Connected());
    // The one open without a close is the driver in use; after Reconnect, the driver it replaced
    // must have been closed. The two windows above the baseline are the control's own and its
    // capture window.
    EXPECT_EQ(script->opened, script->closed + 1);
    EXPECT_EQ(platform_testing::LiveWindows(), windows + 2);
    int frames = 0;
    std::size_t bytes = 0;
    control->setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, PVideoHdr header) {
      ++frames;
      bytes = header->dwBytesUsed;
      // Locking the handle shows that it still names live memory; the unlock keeps the lock count
      // balanced.
      EXPECT_NE(GlobalLock(HGLOBAL(h)), nullptr);
      GlobalUnlock(HGLOBAL(h));
    }));
    // With preview on, frames from the timer could reach the handler too and upset the count of
    // exactly one.
    control->SetPreview(false);
    EXPECT_TRUE(platform_testing::DeliverFrameNow(control->CapWnd()));
    EXPECT_EQ(frames, 1);
    BITMAPINFOHEADER format{};
    ASSERT_TRUE(capGetVideoFormat(control->CapWnd(), &format, sizeof format));
    // The frame has to fit the format now in force: 160 * 3 * 120 = 57,600 bytes at first, 80 * 2
    // * 60 = 9,600 after ChangeFormat.
    EXPECT_EQ(bytes, format.biSizeImage);
  }

  QTemporaryDir data;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::size_t windows = 0;
  std::size_t blocks = 0;
  QPointer<QWidget> parent;
  QPointer<TLumipic> control;
  bool done = false;
};

TEST_P(Reentrancy, NothingFreedIsTouchedAndTheControlKeepsWorking) {
  const auto [inside, action] = GetParam();
  Enter(inside, action);
  // Had the action not been reached, the checks after it could pass without proving a thing.
  ASSERT_TRUE(done) << "the action was never reached";
  ExpectSound(action);
}

// Gives names such as FrameCallback_Disconnect, so one pair can be picked out and run alone.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Inside, Action>>& info) {
  return std::string(NameOf(std::get<0>(info.param))) + "_" + NameOf(std::get<1>(info.param));
}

// Eight places times nine actions make 72 tests.
INSTANTIATE_TEST_SUITE_P(
    InsideXDoY, Reentrancy,
    ::testing::Combine(::testing::Values(Inside::FrameCallback, Inside::YieldCallback,
                                         Inside::FormatDialog, Inside::SourceDialog,
                                         Inside::DisplayDialog, Inside::CompressionDialog,
                                         Inside::Confirmation, Inside::RecordingLoop),
                       ::testing::Values(Action::Disconnect, Action::Reconnect, Action::Grab,
                                         Action::Copy, Action::ChangeFormat, Action::DestroyControl,
                                         Action::DestroyParent, Action::StartRecording,
                                         Action::StopRecording)),
    CaseName);

// The dialogs' own nested loops, run for real: what a disconnection or destruction takes away
// closes the dialogs that belong to it, so their loops end by themselves, answered with no.
class RunningDialog : public Reentrancy {};

TEST_P(RunningDialog, ClosesWithWhatItBelongsTo) {
  const auto [inside, action] = GetParam();
  // Takes back the automatic answer set in SetUp, so that dialogs run their own event loops and
  // the timers below fire inside them.
  platform_testing::AnswerDialogs(std::nullopt);
  control->setOkToCapture(true);
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  // `action` is captured through an initializer because, before C++20, a lambda cannot capture a
  // structured binding directly.
  QTimer::singleShot(20, [this, action = action] { DoOnce(action); });
  // Answers a dialog that stayed open, so that the test ends either way.
  bool answered = false;
  QTimer failsafe;
  failsafe.setSingleShot(true);
  // The action comes at 20 ms, so by 500 ms its dialog should have closed. One that is still modal
  // is rejected and noted in `answered`, which fails the test instead of hanging it.
  QObject::connect(&failsafe, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      answered = true;
      dialog->reject();
    }
  });
  failsafe.start(500);
  TLumipic* const c = control;
  bool result = true;
  switch (inside) {
    case Inside::FormatDialog:
      result = c->DlgVideoFormat();
      break;
    case Inside::CompressionDialog:
      result = c->DlgVideoCompression();
      break;
    // The place left over is Confirmation. StartCapture gives no result to look at, so `result` is
    // set to false by hand, and the missing file is the check that counts here.
    default:
      c->StartCapture(data.filePath("confirmed.avi"));
      result = false;
      break;
  }
  FlushDeferredDeletes();
  EXPECT_TRUE(done);
  // The control's Disconnect destroys its capture window too: every dialog on it closes.
  EXPECT_FALSE(answered) << "the dialog stayed open";
  EXPECT_FALSE(result);
  EXPECT_FALSE(QFile::exists(data.filePath("confirmed.avi")));
  EXPECT_EQ(script->dialogsAccepted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    InsideXDoY, RunningDialog,
    ::testing::Combine(
        ::testing::Values(Inside::FormatDialog, Inside::CompressionDialog, Inside::Confirmation),
        ::testing::Values(Action::Disconnect, Action::DestroyControl, Action::DestroyParent)),
    CaseName);

// Loops inside loops: the frame handler opens a dialog, and a frame that comes while the dialog
// is open does Y from the handler again.
class FrameInsideADialogOfTheFrameHandler : public Reentrancy {};

TEST_P(FrameInsideADialogOfTheFrameHandler, NothingFreedIsTouchedAndTheControlKeepsWorking) {
  const Action action = std::get<1>(GetParam());
  bool opened = false;
  bool returned = false;
  // The first frame opens the format dialog from the handler. The hook then delivers a second
  // frame while the dialog is open, and that one runs the action with the dialog and the outer
  // handler still on the stack.
  control->setOnFrame(Handler([&, this, action] {
    if (!std::exchange(opened, true)) {
      control->DlgVideoFormat();
      returned = true;
    } else {
      DoOnce(action);
    }
  }));
  platform_testing::SetDialogHook(
      [this](QDialog&) { platform_testing::DeliverFrameNow(control->CapWnd()); });
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  capPreview(control->CapWnd(), true);
  // Waits for `returned` and not for `done`: the action runs in the inner call, and the checks
  // below need the dialog to have returned to the outer handler first.
  EXPECT_TRUE(QTest::qWaitFor([&] { return returned; }, 5000));
  FlushDeferredDeletes();
  ExpectSound(action);
}

// The test reads just the action; FrameCallback fills the other half of the pair that the base
// fixture takes as its parameter.
INSTANTIATE_TEST_SUITE_P(
    InsideXDoY, FrameInsideADialogOfTheFrameHandler,
    ::testing::Combine(::testing::Values(Inside::FrameCallback),
                       ::testing::Values(Action::Disconnect, Action::Reconnect, Action::Grab,
                                         Action::Copy, Action::ChangeFormat, Action::DestroyControl,
                                         Action::DestroyParent, Action::StartRecording,
                                         Action::StopRecording)),
    CaseName);

// A capture window made straight through the platform, whose parent widget is deleted from
// inside X: Qt deletes the window outright, with no DestroyWindow to defer it.
std::function<void()>& BareFrameHandler() {
  static std::function<void()> handler;
  return handler;
}

// Like Yield, a plain function that reaches the test through a static handler. An empty handler is
// passed over, which is the state TearDown leaves.
LRESULT BareFrame(HWND, LPVIDEOHDR) {
  if (BareFrameHandler()) BareFrameHandler()();
  return TRUE;
}

// There is no TLumipic here: the capture window is a direct child of a TCustomControl and is known
// by its bare handle. The QPointer tells when the parent is gone, IsWindow when the window is.
class ParentDeletedOutright : public PlatformTest, public ::testing::WithParamInterface<Inside> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid());
    platform_testing::RemoveAllDrivers();
    script->format = DriverScript::MakeFormat(160, 120, 24);
    script->hasDialogs = true;
    platform_testing::InstallScriptedDriver(0, script);
    platform_testing::AnswerDialogs(true);
    windows = platform_testing::LiveWindows();
    parent = new TCustomControl;
    window =
        capCreateCaptureWindowA("bare", WS_CHILD | WS_VISIBLE, 0, 0, 160, 120, parent->Handle(), 0);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(capDriverConnect(window, 0));
  }
  void TearDown() override {
    platform_testing::SetDialogHook(nullptr);
    platform_testing::AnswerDialogs(std::nullopt);
    // Both handlers are static and capture this fixture, so left in place they would outlive it
    // and could be called in a later test.
    BareFrameHandler() = nullptr;
    YieldHandler() = nullptr;
    delete parent.data();
    FlushDeferredDeletes();
    EXPECT_EQ(platform_testing::LiveWindows(), windows);
    EXPECT_EQ(script->opened, script->closed);
    PlatformTest::TearDown();
  }
  void DeleteParentOnce() {
    if (!std::exchange(done, true)) delete parent.data();
  }
  // Records with the confirmation asked or not; ended by the deletion, or by a timer.
  void Record(bool confirm) {
    CAPTUREPARMS parms{};
    ASSERT_TRUE(capCaptureGetSetup(window, &parms, sizeof parms));
    parms.dwRequestMicroSecPerFrame = 33333;
    parms.fMakeUserHitOKToCapture = confirm;
    ASSERT_TRUE(capCaptureSetSetup(window, &parms, sizeof parms));
    ASSERT_TRUE(capFileSetCaptureFile(window, data.filePath("bare.avi").toStdString()));
    // With the parent as its context the stop is dropped once the parent is deleted, and that
    // deletion is what should end the recording.
    QTimer::singleShot(3000, parent.data(), [w = window] { capCaptureStop(w); });
    capCaptureSequence(window);
  }

  QTemporaryDir data;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::size_t windows = 0;
  QPointer<TCustomControl> parent;
  HWND window = 0;
  bool done = false;
};

TEST_P(ParentDeletedOutright, TheWindowGoesWithItAndNothingOfItIsTouchedAfter) {
  switch (GetParam()) {
    case Inside::FrameCallback:
      BareFrameHandler() = [this] { DeleteParentOnce(); };
      capPreview(window, true);
      capSetCallbackOnFrame(window, BareFrame);
      EXPECT_TRUE(QTest::qWaitFor([this] { return done; }, 5000));
      break;
    case Inside::YieldCallback:
      YieldHandler() = [this](HWND) { DeleteParentOnce(); };
      capSetCallbackOnYield(window, Yield);
      Record(false);
      break;
    case Inside::RecordingLoop:
      BareFrameHandler() = [this] { DeleteParentOnce(); };
      capSetCallbackOnFrame(window, BareFrame);
      Record(false);
      break;
    case Inside::Confirmation:
      platform_testing::SetDialogHook([this](QDialog&) { DeleteParentOnce(); });
      Record(true);
      break;
    case Inside::FormatDialog:
    case Inside::SourceDialog:
    case Inside::DisplayDialog:
    case Inside::CompressionDialog: {
      platform_testing::SetDialogHook([this](QDialog&) { DeleteParentOnce(); });
      const Inside inside = GetParam();
      // Dialogs are answered with yes here, yet the call has to report failure, because its window
      // was deleted before the answer could be acted on. The chain picks the dialog that belongs
      // to the parameter.
      EXPECT_FALSE(inside == Inside::FormatDialog    ? capDlgVideoFormat(window)
                   : inside == Inside::SourceDialog  ? capDlgVideoSource(window)
                   : inside == Inside::DisplayDialog ? capDlgVideoDisplay(window)
                                                     : capDlgVideoCompression(window));
      break;
    }
  }
  FlushDeferredDeletes();
  EXPECT_TRUE(done);
  EXPECT_TRUE(parent.isNull());
  // The number in `window` is unchanged by the deletion, but it must no longer name a window.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(script->opened, script->closed);
  EXPECT_EQ(script->dialogsAccepted, 0) << "nothing is applied to a driver that is gone";
}

INSTANTIATE_TEST_SUITE_P(InsideX, ParentDeletedOutright,
                         ::testing::Values(Inside::FrameCallback, Inside::YieldCallback,
                                           Inside::FormatDialog, Inside::SourceDialog,
                                           Inside::DisplayDialog, Inside::CompressionDialog,
                                           Inside::Confirmation, Inside::RecordingLoop),
                         [](const ::testing::TestParamInfo<Inside>& info) {
                           // The parameter is a single value and not a pair, so CaseName does not
                           // fit.
                           return std::string(NameOf(info.param));
                         });

// A camera's own dialogs: whatever is chosen in one is applied to the device only while the
// camera still holds it.
class CameraDialog : public PlatformTest,
                     public ::testing::WithParamInterface<std::tuple<Inside, Action>> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fake is put in place before the drivers are reset, so that connecting to index 0 reaches
    // it.
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
    platform_testing::AnswerDialogs(true);
    parent = new QWidget;
    control = new TLumipic(parent);
    control->setConnectAs(caNone);
  }
  void TearDown() override {
    platform_testing::SetDialogHook(nullptr);
    platform_testing::AnswerDialogs(std::nullopt);
    // The control goes while the fake is still installed, so that its device is closed through the
    // fake; `openFds` then has to be empty.
    delete parent.data();
    FlushDeferredDeletes();
    EXPECT_TRUE(fake.openFds.empty());
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  FakeCamera fake;
  QPointer<QWidget> parent;
  QPointer<TLumipic> control;
};

TEST_P(CameraDialog, NothingIsAppliedToACameraDisconnectedWhileItsDialogIsOpen) {
  const auto [inside, action] = GetParam();
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  const std::int32_t brightness = fake.controls[V4L2_CID_BRIGHTNESS].value;
  platform_testing::SetDialogHook([&, action = action](QDialog& dialog) {
    // The spin box is found by name, and a dialog without one is passed over. Moving it by one
    // would leave brightness + 1 on the device if closing the dialog did not put the old value
    // back.
    if (auto* spin = dialog.findChild<QSpinBox*>("Brightness")) spin->setValue(brightness + 1);
    if (action == Action::Disconnect) control->Disconnect();
    if (action == Action::DestroyControl) delete control.data();
    if (action == Action::DestroyParent) delete parent.data();
  });
  TLumipic* const c = control;
  // False in spite of the automatic yes, since the camera was taken away while the dialog was
  // open.
  EXPECT_FALSE(inside == Inside::SourceDialog ? c->DlgVideoSource() : c->DlgVideoFormat());
  FlushDeferredDeletes();
  EXPECT_EQ(fake.controls[V4L2_CID_BRIGHTNESS].value, brightness)
      << "a control moved live is put back when its dialog closes unanswered";
  EXPECT_TRUE(fake.openFds.empty()) << "the camera let go of its device";
  // Disconnect leaves the control alive; after the other two actions this pointer is null.
  if (control) {
    EXPECT_FALSE(control->Connected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    InsideXDoY, CameraDialog,
    ::testing::Combine(::testing::Values(Inside::FormatDialog, Inside::SourceDialog),
                       ::testing::Values(Action::Disconnect, Action::DestroyControl,
                                         Action::DestroyParent)),
    CaseName);

// The test pattern's dialogs, which write their choice into the driver when accepted.
class TestPatternDialog : public PlatformTest,
                          public ::testing::WithParamInterface<std::tuple<Inside, Action>> {};

TEST_P(TestPatternDialog, NothingIsWrittenIntoADriverDisconnectedWhileItsDialogIsOpen) {
  const auto [inside, action] = GetParam();
  platform_testing::RemoveAllDrivers();
  platform_testing::InstallTestPattern(0);
  platform_testing::AnswerDialogs(true);
  // Counted before the widgets are made, so that the last check can ask for the same number once
  // they are deleted.
  const std::size_t windows = platform_testing::LiveWindows();
  QPointer<QWidget> parent = new QWidget;
  QPointer<TLumipic> control = new TLumipic(parent);
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  platform_testing::SetDialogHook([&, action = action](QDialog& dialog) {
    // Makes a choice that an accepted dialog would write into the driver; the action then takes
    // the driver away before the answer is given.
    if (auto* size = dialog.findChild<QComboBox*>("size")) size->setCurrentText("320 x 240");
    if (action == Action::Disconnect) control->Disconnect();
    if (action == Action::DestroyControl) delete control.data();
    if (action == Action::DestroyParent) delete parent.data();
  });
  TLumipic* const c = control;
  EXPECT_FALSE(inside == Inside::FormatDialog   ? c->DlgVideoFormat()
               : inside == Inside::SourceDialog ? c->DlgVideoSource()
                                                : c->DlgVideoDisplay());
  platform_testing::SetDialogHook(nullptr);
  platform_testing::AnswerDialogs(std::nullopt);
  FlushDeferredDeletes();
  // After Disconnect the control keeps its own window and the capture window is gone, so one is
  // left above the baseline; after a destruction there is none.
  EXPECT_EQ(platform_testing::LiveWindows(), windows + (control ? 1 : 0));
  // Null after DestroyParent, when the delete does nothing; otherwise it takes the control along
  // if that is still there.
  delete parent.data();
  FlushDeferredDeletes();
  EXPECT_EQ(platform_testing::LiveWindows(), windows);
}

INSTANTIATE_TEST_SUITE_P(
    InsideXDoY, TestPatternDialog,
    ::testing::Combine(
        ::testing::Values(Inside::FormatDialog, Inside::SourceDialog, Inside::DisplayDialog),
        ::testing::Values(Action::Disconnect, Action::DestroyControl, Action::DestroyParent)),
    CaseName);

}  // namespace
