// Whatever a slot connected to one of the control's signals does (delete the control or its
// parent, disconnect, switch to another driver, change properties, record, run a nested event
// loop), the control touches nothing freed afterwards and keeps working: a table of
// "signal, reached through its real path" x "what the slot does" x "direct or queued".
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fixtures.h"
#include "platform/testing/scripted_driver.h"

namespace {

// Each signal, and the path that emits it; some signals come out of more than one.
enum class Signal {
  OkToCaptureChanged,
  CaptureAudioChanged,
  DepthChanged,
  FpsChanged,
  ConnectAsChanged,
  OnFrameChanged,
  FollowSizeChanged,
  Connected,                       // with a format the driver refused, told after it
  DisconnectedByCall,              // Disconnect
  DisconnectedByLostDevice,        // deviceLost and errorOccurred follow it
  DisconnectedByDestruction,       // the destructor
  DeviceLost,                      // errorOccurred follows it
  DeviceLostWhileRecording,        // told once the recording has ended
  RecordingStarted,                // the recording's loop runs after it
  RecordingFinished,               // stopped
  RecordingFinishedLostDevice,     // deviceLost and errorOccurred follow it
  RecordingFinishedByDisconnect,   // from inside Disconnect, before disconnected
  RecordingFinishedByDestruction,  // from inside the destructor
  FrameCaptured,                   // preview
  FrameCapturedWhileRecording,     // inside the recording's loop
  ErrorAtConnect,                  // the driver could not be opened
  ErrorFormatRefused,              // after connected
  ErrorDeviceLost,                 // after deviceLost
  ErrorRecordingRefused,           // the file could not be created
};

// What the slot does once it runs. Do carries it out, and Rows pairs each action with the signals
// and with a direct or a queued connection.
enum class Action {
  DeleteControl,
  DeleteParent,
  Disconnect,
  SwitchDriver,  // Disconnect, then Connect to the other driver
  ChangeProperties,
  StartRecording,
  NestedLoop,
};

// The name becomes the first part of the test's name in RowName. GoogleTest accepts only letters,
// digits and underscores there, and names must be unique. The switch has no default, so a compiler
// that warns about unhandled enumerators can point at a new one.
const char* NameOf(Signal signal) {
  switch (signal) {
    case Signal::OkToCaptureChanged:
      return "OkToCaptureChanged";
    case Signal::CaptureAudioChanged:
      return "CaptureAudioChanged";
    case Signal::DepthChanged:
      return "DepthChanged";
    case Signal::FpsChanged:
      return "FpsChanged";
    case Signal::ConnectAsChanged:
      return "ConnectAsChanged";
    case Signal::OnFrameChanged:
      return "OnFrameChanged";
    case Signal::FollowSizeChanged:
      return "FollowSizeChanged";
    case Signal::Connected:
      return "Connected";
    case Signal::DisconnectedByCall:
      return "DisconnectedByCall";
    case Signal::DisconnectedByLostDevice:
      return "DisconnectedByLostDevice";
    case Signal::DisconnectedByDestruction:
      return "DisconnectedByDestruction";
    case Signal::DeviceLost:
      return "DeviceLost";
    case Signal::DeviceLostWhileRecording:
      return "DeviceLostWhileRecording";
    case Signal::RecordingStarted:
      return "RecordingStarted";
    case Signal::RecordingFinished:
      return "RecordingFinished";
    case Signal::RecordingFinishedLostDevice:
      return "RecordingFinishedLostDevice";
    case Signal::RecordingFinishedByDisconnect:
      return "RecordingFinishedByDisconnect";
    case Signal::RecordingFinishedByDestruction:
      return "RecordingFinishedByDestruction";
    case Signal::FrameCaptured:
      return "FrameCaptured";
    case Signal::FrameCapturedWhileRecording:
      return "FrameCapturedWhileRecording";
    case Signal::ErrorAtConnect:
      return "ErrorAtConnect";
    case Signal::ErrorFormatRefused:
      return "ErrorFormatRefused";
    case Signal::ErrorDeviceLost:
      return "ErrorDeviceLost";
    case Signal::ErrorRecordingRefused:
      return "ErrorRecordingRefused";
  }
  // Reached only by a value that is no enumerator. A question mark is not allowed in a
  // parameterized test's name, so such a row would not pass unnoticed.
  return "?";
}

const char* NameOf(Action action) {
  switch (action) {
    case Action::DeleteControl:
      return "DeleteControl";
    case Action::DeleteParent:
      return "DeleteParent";
    case Action::Disconnect:
      return "Disconnect";
    case Action::SwitchDriver:
      return "SwitchDriver";
    case Action::ChangeProperties:
      return "ChangeProperties";
    case Action::StartRecording:
      return "StartRecording";
    case Action::NestedLoop:
      return "NestedLoop";
  }
  return "?";
}

// Deleting the parent counts too, since the control is its child. Rows uses this to leave out
// double deletes, and the test uses it to decide whether the control must be gone at the end.
bool Deletes(Action action) {
  return action == Action::DeleteControl || action == Action::DeleteParent;
}

using Row = std::tuple<Signal, Action, Qt::ConnectionType>;

// Plain processEvents may leave deleteLater requests pending, depending on the loop level they
// were posted from. Asking for DeferredDelete events by type runs them now, and processEvents then
// handles what those deletions posted in turn.
void FlushDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// One control in a parent widget, with two scripted drivers at indexes 0 and 1. A test calls
// Listen to attach the slot, then Fire to provoke the signal, and the slot calls Do. TearDown
// compares windows, memory blocks and driver openings with what SetUp found.
class SlotSafety : public PlatformTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_TRUE(data.isValid());
    // Set before the control exists, so that anything looked up under the user's data folder lands
    // in the temporary one. TearDown unsets it again.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    platform_testing::RemoveAllDrivers();
    for (const auto& script : {first, second}) {
      script->format = DriverScript::MakeFormat(160, 120, 24);
    }
    platform_testing::InstallScriptedDriver(0, first);
    platform_testing::InstallScriptedDriver(1, second);
    platform_testing::AnswerDialogs(true);
    // Both counts are taken before the parent and the control are made, so what either of them
    // leaves behind shows up as a difference in TearDown.
    windows = platform_testing::LiveWindows();
    blocks = platform_testing::LiveGlobalBlocks();
    parent = new QWidget;
    // The parent owns the control, so deleting the parent deletes it as well, and both QPointers
    // then read null.
    control = new TLumipic(parent);
    control->setFps(30);
    control->setOkToCapture(false);
    control->setConnectAs(caPreview);  // frames flow, so a lost device is found
  }

  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    // Does nothing if the slot deleted the parent already. If only the control was deleted, it has
    // left its parent's list of children, so it is not deleted twice.
    delete parent.data();
    FlushDeferredDeletes();
    EXPECT_EQ(platform_testing::LiveWindows(), windows);
    EXPECT_EQ(platform_testing::LiveGlobalBlocks(), blocks);
    // A refused opening raises closed but not opened. With ErrorAtConnect and no later connection
    // that gives opened 0, closed 1 and refused 1, so 0 equals 1 - 1.
    EXPECT_EQ(first->opened, first->closed - refused);
    EXPECT_EQ(second->opened, second->closed);
    qunsetenv("XDG_DATA_HOME");
    PlatformTest::TearDown();
  }

  // Only the signal is chosen here, so several enumerators share a case: the three Disconnected
  // ones all listen to disconnected, and Fire decides which path emits it. The slot takes no
  // arguments, which Qt allows for any signal.
  void Listen(Signal signal, std::function<void()> slot, Qt::ConnectionType type) {
    TLumipic* const c = control;
    // A generic lambda, because each signal has its own member pointer type. With receiver as
    // context, a queued call is posted to receiver and not to the control, so it still arrives
    // after the control has been deleted.
    auto on = [&](auto member) { QObject::connect(c, member, &receiver, slot, type); };
    switch (signal) {
      case Signal::OkToCaptureChanged:
        return on(&TLumipic::OkToCaptureChanged);
      case Signal::CaptureAudioChanged:
        return on(&TLumipic::CaptureAudioChanged);
      case Signal::DepthChanged:
        return on(&TLumipic::DepthChanged);
      case Signal::FpsChanged:
        return on(&TLumipic::FpsChanged);
      case Signal::ConnectAsChanged:
        return on(&TLumipic::ConnectAsChanged);
      case Signal::OnFrameChanged:
        return on(&TLumipic::OnFrameChanged);
      case Signal::FollowSizeChanged:
        return on(&TLumipic::FollowSizeChanged);
      case Signal::Connected:
        return on(&TLumipic::connected);
      case Signal::DisconnectedByCall:
      case Signal::DisconnectedByLostDevice:
      case Signal::DisconnectedByDestruction:
        return on(&TLumipic::disconnected);
      case Signal::DeviceLost:
      case Signal::DeviceLostWhileRecording:
        return on(&TLumipic::deviceLost);
      case Signal::RecordingStarted:
        return on(&TLumipic::recordingStarted);
      case Signal::RecordingFinished:
      case Signal::RecordingFinishedLostDevice:
      case Signal::RecordingFinishedByDisconnect:
      case Signal::RecordingFinishedByDestruction:
        return on(&TLumipic::recordingFinished);
      case Signal::FrameCaptured:
      case Signal::FrameCapturedWhileRecording:
        return on(&TLumipic::frameCaptured);
      case Signal::ErrorAtConnect:
      case Signal::ErrorFormatRefused:
      case Signal::ErrorDeviceLost:
      case Signal::ErrorRecordingRefused:
        return on(&TLumipic::errorOccurred);
    }
  }

  // Ends whatever recording runs by then; dropped with the control.
  void StopRecordingSoon(int ms) {
    QTimer::singleShot(ms, control.data(), [c = control.data()] { c->StopCapture(); });
  }

  void LoseDeviceSoon(int ms) {
    // The context is receiver and the lambda touches only the script, so it runs whatever has
    // become of the control by then.
    QTimer::singleShot(ms, &receiver, [this] {
      first->failure = {CaptureError::DeviceLost, "The camera was unplugged."};
      first->lost = true;
    });
  }

  // The deletions come first because deleting a null pointer is harmless, while the other actions
  // need a live control and stop at the check between the two switches.
  void Do(Action action) {
    switch (action) {
      case Action::DeleteControl:
        delete control.data();
        return;
      case Action::DeleteParent:
        delete parent.data();
        return;
      default:
        break;
    }
    if (!control) return;  // a queued slot of a control that is gone
    switch (action) {
      case Action::Disconnect:
        control->Disconnect();
        break;
      case Action::SwitchDriver:
        control->Disconnect();
        control->Connect(1);
        break;
      case Action::ChangeProperties:
        // Each value is worked out from the current one, so it really changes whatever Fire has
        // set before. After DepthChanged the depth is vd16bits and becomes vd8bits; after
        // FpsChanged the rate goes from 20 to 25. The setters emit further signals, including the
        // one being handled, and the done flag keeps those from starting the action again.
        control->setOkToCapture(!control->OkToCapture());
        control->setCaptureAudio(!control->CaptureAudio());
        control->setDepth(control->Depth() == vd16bits ? vd8bits : vd16bits);
        control->setFps(control->Fps() + 5);
        control->setConnectAs(control->ConnectAs() == caNone ? caPreview : caNone);
        control->setFollowSize(!control->FollowSize());
        control->setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
        control->SetPreview(true);
        control->SetScale(true);
        break;
      case Action::StartRecording:
        // The stop is scheduled first because StartCapture runs the recording's own loop.
        // Scheduled after it, the timer would not exist yet when the loop needs it to end.
        StopRecordingSoon(80);
        control->StartCapture(data.filePath("nested.avi"));
        break;
      case Action::NestedLoop: {
        QEventLoop loop;
        // The loop is the timer's context, so the quit cannot reach a loop that is gone. Until
        // then, timers and queued calls run while the control is still in the middle of emitting
        // its signal.
        QTimer::singleShot(60, &loop, &QEventLoop::quit);
        loop.exec();
        break;
      }
      default:
        break;
    }
  }

  // Sets up what the signal needs, then sets it off through its real path.
  void Fire(Signal signal) {
    // These three signals come out of Connect itself, so Fire must not connect beforehand. For all
    // the others the connection is made while armed is still false, so a slot called directly
    // during it does nothing.
    const bool connectFirst = signal != Signal::Connected && signal != Signal::ErrorAtConnect &&
                              signal != Signal::ErrorFormatRefused;
    if (connectFirst) {
      control->Connect(0);
      ASSERT_TRUE(control->Connected());
    }
    // Preview frames emit frameCaptured before the recording begins. For
    // FrameCapturedWhileRecording the slot therefore stays unarmed until recordingStarted, or it
    // would act on a frame outside the recording's loop.
    armed = signal != Signal::FrameCapturedWhileRecording;
    switch (signal) {
      case Signal::OkToCaptureChanged:
        // The new value has to differ from the one SetUp gave, since the signal reports a change:
        // here false becomes true, the rate goes from 30 to 20, and ConnectAs from caPreview to
        // caNone.
        control->setOkToCapture(true);
        break;
      case Signal::CaptureAudioChanged:
        control->setCaptureAudio(false);
        break;
      case Signal::DepthChanged:
        control->setDepth(vd16bits);
        break;
      case Signal::FpsChanged:
        control->setFps(20);
        break;
      case Signal::ConnectAsChanged:
        control->setConnectAs(caNone);
        break;
      case Signal::OnFrameChanged:
        control->setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
        break;
      case Signal::FollowSizeChanged:
        control->setFollowSize(true);
        break;
      case Signal::Connected:
      case Signal::ErrorFormatRefused:
        // The refusal does not prevent the connection: connected comes first and errorOccurred
        // after it. One set-up therefore serves both signals, and Listen has picked which of them
        // the slot hears.
        first->acceptFormat = [](const BITMAPINFOHEADER&) { return false; };
        control->Connect(0);
        break;
      case Signal::ErrorAtConnect:
        first->refuseOpen = true;
        first->failure = {CaptureError::DeviceBusy, "The camera is in use by another program."};
        refused = 1;  // a driver refused at opening is counted closed, never opened
        control->Connect(0);
        break;
      case Signal::DisconnectedByCall:
        control->Disconnect();
        break;
      case Signal::DisconnectedByLostDevice:
      case Signal::DeviceLost:
      case Signal::ErrorDeviceLost:
        // Nothing has been emitted when Fire returns. The device is marked lost from the event
        // loop, which the test runs while it waits, and a later preview frame discovers it.
        LoseDeviceSoon(0);
        break;
      case Signal::DisconnectedByDestruction:
        // The control is connected, so its destructor emits disconnected and a direct slot runs
        // inside this delete.
        delete control.data();
        break;
      case Signal::DeviceLostWhileRecording:
      case Signal::RecordingFinishedLostDevice:
        // The loss at 100 ms should end the recording. The stop at 3000 ms is a fallback: if the
        // loss did not end it, StartCapture would still return and the test could fail instead of
        // hanging.
        LoseDeviceSoon(100);
        StopRecordingSoon(3000);
        control->StartCapture(data.filePath("lost.avi"));
        break;
      case Signal::RecordingStarted:
      case Signal::RecordingFinished:
        StopRecordingSoon(100);
        control->StartCapture(data.filePath("recorded.avi"));
        break;
      case Signal::RecordingFinishedByDisconnect:
        // Fires inside the recording's loop, so Disconnect is called while StartCapture is still
        // on the stack, and recordingFinished is emitted from within Disconnect.
        QTimer::singleShot(100, &receiver, [this] {
          if (control) control->Disconnect();
        });
        StopRecordingSoon(3000);
        control->StartCapture(data.filePath("disconnected.avi"));
        break;
      case Signal::RecordingFinishedByDestruction:
        // Destroys the control from inside its own StartCapture, which then has to return without
        // touching its members. The fallback stop below has the control as context, so it goes
        // with it.
        QTimer::singleShot(100, &receiver, [this] { delete control.data(); });
        StopRecordingSoon(3000);
        control->StartCapture(data.filePath("destroyed.avi"));
        break;
      case Signal::FrameCaptured:
        break;  // the preview's own ticks
      case Signal::FrameCapturedWhileRecording:
        // Arms the slot at the start of the recording. The stop 300 ms later leaves room for about
        // nine frames at 30 per second, of which one is enough.
        QObject::connect(control.data(), &TLumipic::recordingStarted, &receiver,
                         [this] { armed = true; });
        StopRecordingSoon(300);
        control->StartCapture(data.filePath("recorded.avi"));
        break;
      case Signal::ErrorRecordingRefused:
        // The temporary folder is new and has no such subfolder, so the file cannot be created. No
        // stop is scheduled, because no recording begins.
        control->StartCapture(data.filePath("missing/folder/x.avi"));
        break;
    }
  }

  QTemporaryDir data;
  std::shared_ptr<DriverScript> first = std::make_shared<DriverScript>();
  std::shared_ptr<DriverScript> second = std::make_shared<DriverScript>();
  std::size_t windows = 0;
  std::size_t blocks = 0;
  // These are QPointers because the slot may delete either object; the tests tell from a null
  // value that it is gone.
  QPointer<QWidget> parent;
  QPointer<TLumipic> control;
  QObject receiver;  // the slots' context: outlives the control
  // Openings that were refused, taken off the first driver's closed count wherever openings and
  // closings are compared.
  int refused = 0;
  // The slot ignores calls until this is set, so signals from the preparation do not trigger the
  // action.
  bool armed = false;
  // Set just before the action runs, so the action runs once however often the signal comes. The
  // test waits for it.
  bool done = false;
};

TEST_P(SlotSafety, NothingFreedIsTouchedAndTheControlKeepsWorking) {
  const auto [signal, action, type] = GetParam();
  // Connected before Fire, because several paths emit the signal before Fire returns. The action
  // is captured through an initializer, since C++17 lambdas cannot capture a structured binding by
  // name.
  Listen(
      signal,
      [this, action = action] {
        // The order matters: a call that comes while unarmed must not use up the single run, and
        // done must be set before Do, because changing properties or running a nested loop can
        // emit the same signal again.
        if (armed && !std::exchange(done, true)) Do(action);
      },
      type);
  Fire(signal);
  // Returns at once if a direct slot has run inside Fire. Otherwise it runs the event loop, which
  // queued slots, preview frames and a lost device need.
  EXPECT_TRUE(QTest::qWaitFor([this] { return done; }, 5000)) << "the signal never came";
  FlushDeferredDeletes();
  QTest::qWait(20);  // what the control deferred to the event loop runs too

  // The control must be gone if the slot deleted it or if the signal came from its destructor. The
  // parent goes only with DeleteParent, and the counts must be back already, before TearDown
  // deletes anything more.
  if (Deletes(action) || signal == Signal::DisconnectedByDestruction ||
      signal == Signal::RecordingFinishedByDestruction) {
    EXPECT_TRUE(control.isNull());
    EXPECT_EQ(parent.isNull(), action == Action::DeleteParent);
    EXPECT_EQ(platform_testing::LiveWindows(), windows);
    EXPECT_EQ(first->opened, first->closed - refused);
    EXPECT_EQ(second->opened, second->closed);
    return;
  }
  ASSERT_FALSE(control.isNull());
  // Adds up what each driver still has open. With ErrorAtConnect and SwitchDriver the first gives
  // 0 - (1 - 1) = 0 and the second 1 - 0 = 1, so the sum is 1.
  EXPECT_LE(first->opened - (first->closed - refused) + second->opened - second->closed, 1)
      << "at most one driver is open";
  // It connects again and frames arrive, whatever the slot left behind.
  control->Disconnect();
  // Undoes whatever Fire or LoseDeviceSoon put into the script, which would otherwise make the new
  // connection fail or lose its device.
  first->refuseOpen = false;
  first->acceptFormat = nullptr;
  first->lost = false;
  first->failure = {};
  control->Connect(0);
  ASSERT_TRUE(control->Connected());
  QSignalSpy frames(control.data(), &TLumipic::frameCaptured);
  // The frame is delivered by a direct call and no event loop runs after the spy is made, so the
  // preview timer cannot add one and the count is exactly 1.
  EXPECT_TRUE(platform_testing::DeliverFrameNow(control->CapWnd()));
  EXPECT_EQ(frames.count(), 1);
}

// 24 signals, 7 actions and 2 connection types make 336 rows. The two destructor signals lose 9
// each, which leaves 318.
std::vector<Row> Rows() {
  // Written out by hand: a new enumerator is tested only once it is listed here, and it needs its
  // cases in NameOf, Listen and Fire as well.
  const Signal sources[] = {
      Signal::OkToCaptureChanged,
      Signal::CaptureAudioChanged,
      Signal::DepthChanged,
      Signal::FpsChanged,
      Signal::ConnectAsChanged,
      Signal::OnFrameChanged,
      Signal::FollowSizeChanged,
      Signal::Connected,
      Signal::DisconnectedByCall,
      Signal::DisconnectedByLostDevice,
      Signal::DisconnectedByDestruction,
      Signal::DeviceLost,
      Signal::DeviceLostWhileRecording,
      Signal::RecordingStarted,
      Signal::RecordingFinished,
      Signal::RecordingFinishedLostDevice,
      Signal::RecordingFinishedByDisconnect,
      Signal::RecordingFinishedByDestruction,
      Signal::FrameCaptured,
      Signal::FrameCapturedWhileRecording,
      Signal::ErrorAtConnect,
      Signal::ErrorFormatRefused,
      Signal::ErrorDeviceLost,
      Signal::ErrorRecordingRefused,
  };
  const Action actions[] = {Action::DeleteControl, Action::DeleteParent,     Action::Disconnect,
                            Action::SwitchDriver,  Action::ChangeProperties, Action::StartRecording,
                            Action::NestedLoop};
  std::vector<Row> rows;
  for (Signal signal : sources) {
    for (Action action : actions) {
      for (Qt::ConnectionType type : {Qt::DirectConnection, Qt::QueuedConnection}) {
        // The destructor's own signal: deleting the control again is a double delete, as
        // from any object's destroyed(); a queued slot finds the control gone.
        const bool fromDestructor = signal == Signal::DisconnectedByDestruction ||
                                    signal == Signal::RecordingFinishedByDestruction;
        // Each destructor signal keeps five rows: the actions that delete nothing, connected
        // directly.
        if (fromDestructor && (Deletes(action) || type == Qt::QueuedConnection)) {
          continue;
        }
        rows.emplace_back(signal, action, type);
      }
    }
  }
  return rows;
}

// Gives names such as DepthChanged_NestedLoop_Direct, by which a single row can be picked with a
// test filter.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  const auto [signal, action, type] = info.param;
  return std::string(NameOf(signal)) + "_" + NameOf(action) + "_" +
         (type == Qt::DirectConnection ? "Direct" : "Queued");
}

INSTANTIATE_TEST_SUITE_P(SignalSlotConnection, SlotSafety, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
