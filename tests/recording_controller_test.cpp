// The recording controller on its own, against a host that hands it frames: what the file
// policy shows and makes before and after the confirmation, and that every recording that
// started is told to have finished exactly once, however it ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "platform/vfw/call_out.h"
#include "platform/vfw/capture_observer.h"
#include "platform/vfw/recording.h"
#include "platform/vfw/recording_controller.h"
#include "platform/win32/dib.h"

namespace {

// The tests run RecordingController::Record(), which returns only when the recording has ended, so
// whatever ends it must happen inside a call to the host. Host::FrameSlot writes one frame to the
// active recording and then calls onSlot, where a test stops, aborts or deletes the controller.
// Host keeps what it was told, and Confirmation keeps the question and the state of the disk when
// it came. The fixture points XDG_DATA_HOME at a temporary folder, so drive-letter names land
// there.
constexpr int kWidth = 16;
constexpr int kHeight = 12;
constexpr DWORD kPeriodUs = 20000;

// A window in miniature: 24-bit frames at each slot, and what it was told.
class Host final : public RecordingHost, public CaptureObserver {
 public:
  // The image size in the format and the frame buffer come from the same sum: 16 pixels of 3 bytes
  // make a 48-byte row, and 12 rows make 576 bytes.
  Host()
      : format_(
            MakeFormatBlock(kWidth, kHeight, 24, BI_RGB, DWORD(DibStride(kWidth, 24) * kHeight))),
        frame_(DibStride(kWidth, 24) * kHeight, 0x40) {}

  const std::vector<std::uint8_t>* DriverFormat() const override { return &format_; }
  // The interface asks a const host for an observer that can be changed; the host is its own
  // observer, hence the cast.
  CaptureObserver* Observer() const override { return const_cast<Host*>(this); }
  bool FramesArrive() const override { return false; }
  void FrameSlot() override {
    Recording* const recording = controller->Active();
    // Without an active recording the slot is neither counted nor passed to onSlot, so frameSlots
    // equals the number of frames handed to Write.
    if (!recording) return;
    VIDEOHDR header{};
    header.lpData = frame_.data();
    header.dwBytesUsed = header.dwBufferLength = DWORD(frame_.size());
    // Milliseconds from the slot number: slot 3 gives 3 * 20000 / 1000 = 60. The product is formed
    // in 64 bits so that it cannot overflow before the division.
    header.dwTimeCaptured = DWORD(std::int64_t(frameSlots) * kPeriodUs / 1000);
    recording->Write(header);
    ++frameSlots;
    // Must stay the last step: the callback may end the recording or delete the controller, after
    // which `recording` no longer points to anything. The count is raised first, so onSlot(3) runs
    // once the third frame is written.
    if (onSlot) onSlot(frameSlots);
  }
  void RecordingChanged() override { ++changes; }

  bool WantsFrames() const override { return false; }
  void FrameTaken(const QImage&, std::int64_t) override {}
  void DeviceLost(const CaptureFailure&) override {}
  void RecordingStarted(const QString& path) override { started.push_back(path); }
  void RecordingFinished(const RecordingReport& report) override {
    // Needs a controller to ask, so a test that clears the pointer must expect no report after
    // that.
    EXPECT_EQ(controller->Active(), nullptr) << "told while still running";
    finished.push_back(report);
  }

  // Not owned. It is set after construction, because the controller itself needs the host to be
  // built.
  RecordingController* controller = nullptr;
  std::function<void(int)> onSlot;  // after each frame written
  int frameSlots = 0;
  int changes = 0;
  std::vector<QString> started;
  std::vector<RecordingReport> finished;

 private:
  std::vector<std::uint8_t> format_;
  std::vector<std::uint8_t> frame_;
};

// Answers as told, and notes what the disk held while it was asked.
class Confirmation final : public RecordingConfirmation {
 public:
  Confirmation(bool answer, QString watched) : answer_(answer), watched_(std::move(watched)) {}
  bool Ask(const QString& text) override {
    asked.push_back(text);
    existedWhileAsked = QFileInfo::exists(watched_);
    return answer_;
  }
  std::vector<QString> asked;
  // Empty until Ask runs, so a question never put differs from one put while nothing existed.
  std::optional<bool> existedWhileAsked;

 private:
  bool answer_;
  QString watched_;
};

class RecordingControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.isValid());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    host.controller = &controller;
    CAPTUREPARMS& setup = controller.Setup();
    setup.dwRequestMicroSecPerFrame = kPeriodUs;
    setup.fMakeUserHitOKToCapture = TRUE;
    // With both mouse buttons ruled out as aborts, the recording's end is left to the test's own
    // calls.
    setup.fAbortLeftMouse = setup.fAbortRightMouse = FALSE;
    setup.vKeyAbort = 0;
  }
  // Cleared so that later tests in this process do not resolve names into a folder that has been
  // removed.
  void TearDown() override { qunsetenv("XDG_DATA_HOME"); }

  QString Drives() const { return data.filePath("lumipic/drives"); }

  QTemporaryDir data;
  QWidget window;
  Lifeline life;
  Host host;
  // Declared last because it is built from the host, the lifeline and the window; members are
  // destroyed in reverse order, so it also goes before them.
  RecordingController controller{host, life, &window};
};

TEST_F(RecordingControllerTest, NothingIsMadeOnDiskBeforeTheUserAgrees) {
  const char* name = "c:\\clips\\day 1\\take.avi";
  const QString file = Drives() + "/c/clips/day 1/take.avi";
  // SetFileName returns a failure that converts to bool, so false means the name was accepted.
  ASSERT_FALSE(controller.SetFileName(name));
  EXPECT_FALSE(QFileInfo::exists(data.filePath("lumipic"))) << "naming the file made folders";

  Confirmation no(false, data.filePath("lumipic"));
  controller.SetConfirmation(&no);
  const RecordingAnswer cancelled = controller.Record();
  EXPECT_FALSE(cancelled.completed);
  EXPECT_FALSE(cancelled.failure) << "cancelling is no failure";
  ASSERT_EQ(no.asked.size(), 1u);
  EXPECT_EQ(no.asked[0],
            "Select OK to start recording video to c:\\clips\\day 1\\take.avi.\n"
            "The file is saved as " +
                file + ".");
  // An empty optional does not equal false, so this also fails if the question was never asked.
  EXPECT_EQ(no.existedWhileAsked, false) << "folders were made before the answer";
  EXPECT_FALSE(QFileInfo::exists(data.filePath("lumipic"))) << "folders were made after a No";
  EXPECT_TRUE(host.started.empty());

  Confirmation yes(true, data.filePath("lumipic"));
  controller.SetConfirmation(&yes);
  host.onSlot = [&](int frameSlots) {
    // Something has to end the recording from inside the loop, or Record() would not return.
    if (frameSlots == 3) controller.Stop(false);
  };
  const RecordingAnswer recorded = controller.Record();
  EXPECT_EQ(yes.existedWhileAsked, false);
  EXPECT_TRUE(recorded.completed);
  EXPECT_FALSE(recorded.failure) << recorded.failure.text.toStdString();
  EXPECT_TRUE(QFileInfo(file).isFile()) << "made only once the user agreed";
  ASSERT_EQ(host.finished.size(), 1u);
  EXPECT_EQ(host.finished[0].path, file);
}

TEST_F(RecordingControllerTest, TheConfirmationSaysWhereADriveLetterNameLands) {
  struct Case {
    const char* name;
    QString saved;  // the second line's path, or empty for none
  };
  // The second row shows the whole mapping: in "D:/a/./b\c.avi" the drive becomes the folder "d",
  // the "." step disappears and both kinds of slash separate folders, giving d/a/b/c.avi.
  const Case cases[] = {
      {"c:\\avitest.avi", Drives() + "/c/avitest.avi"},
      {"D:/a/./b\\c.avi", Drives() + "/d/a/b/c.avi"},
      {"/tmp/plain.avi", {}},      // an ordinary path is where it says
      {"c:\\..\\escape.avi", {}},  // refused when recorded; no place to tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString expected = QString("Select OK to start recording video to %1.").arg(c.name);
    if (!c.saved.isEmpty()) expected += "\nThe file is saved as " + c.saved + ".";
    EXPECT_EQ(RecordingController::ConfirmationText(c.name), expected);
  }
  // Composing the text, even for a name that maps to a drive folder, must leave the disk
  // untouched.
  EXPECT_FALSE(QFileInfo::exists(data.filePath("lumipic")));
}

// However a running recording ends, it is told once, with the end it had, after it stopped.
TEST_F(RecordingControllerTest, EveryRecordingThatStartedIsToldToHaveFinishedOnce) {
  struct Case {
    const char* how;
    std::function<void(RecordingController&)> end;  // at the third frame
    RecordingEnd told;
    // Whether Record() reports completion. An aborted recording still counts as completed; of
    // these endings only the lost device does not.
    bool completed;
  };
  const Case cases[] = {
      {"stopped", [](RecordingController& c) { c.Stop(false); }, RecordingEnd::Stopped, true},
      {"aborted", [](RecordingController& c) { c.Stop(true); }, RecordingEnd::Aborted, true},
      {"device lost", [](RecordingController& c) { c.DeviceLost(); }, RecordingEnd::Failed, false},
      // A driver disconnected from inside the recording's loop: told at once, not when the
      // loop has unwound.
      {"ended now", [](RecordingController& c) { EXPECT_EQ(c.EndNow(true), Survived::Everything); },
       RecordingEnd::Stopped, true},
  };
  controller.Setup().fMakeUserHitOKToCapture = FALSE;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // One host and one controller serve all the rows, so the counts of the previous row have to be
    // cleared.
    host.started.clear();
    host.finished.clear();
    host.frameSlots = 0;
    const QString file = data.filePath(QString("take%1.avi").arg(++number));
    ASSERT_FALSE(controller.SetFileName(file.toLocal8Bit().constData()));
    std::size_t toldBeforeReturn = 0;
    host.onSlot = [&](int frameSlots) {
      if (frameSlots != 3) return;
      c.end(controller);
      // Read while FrameSlot is still on the stack, so it tells a report made inside the ending
      // call from one made later, as Record() unwinds.
      toldBeforeReturn = host.finished.size();
    };
    const RecordingAnswer answer = controller.Record();
    EXPECT_EQ(answer.completed, c.completed);
    EXPECT_EQ(host.frameSlots, 3) << "a frame slot came after the end";
    ASSERT_EQ(host.started.size(), 1u);
    ASSERT_EQ(host.finished.size(), 1u);
    EXPECT_EQ(host.finished[0].end, c.told);
    // Each ending comes after the third frame was written, so that frame belongs to the recording
    // whichever way it ends.
    EXPECT_EQ(host.finished[0].frames, 3);
    EXPECT_EQ(bool(host.finished[0].failure), c.told == RecordingEnd::Failed);
    // The caller of Record() and the observer must be given the same failure, or the same lack of
    // one.
    EXPECT_EQ(answer.failure.code, host.finished[0].failure.code);
    if (c.told == RecordingEnd::Failed) {
      EXPECT_EQ(answer.failure.code, CaptureError::DeviceLost);
      EXPECT_EQ(answer.failure.text,
                QString("The capture device was lost while recording to %1.").arg(file));
    }
    EXPECT_EQ(toldBeforeReturn, std::string(c.how) == "ended now" ? 1u : 0u);
    EXPECT_EQ(controller.Active(), nullptr);
    EXPECT_TRUE(QFileInfo(file).size() > 0);
  }
}

// The window deleted outright while its recording runs (its parent widget went): the recording
// ends with its file completed, and nothing more is asked of what is gone.
TEST_F(RecordingControllerTest, AControllerDeletedWhileRecordingCompletesTheFileUntold) {
  // As in the window: the lifeline goes with the controller.
  struct Window {
    explicit Window(Host& host) : controller(host, life, &widget) {}
    QWidget widget;
    Lifeline life;
    // Last, so that it is destroyed before the lifeline and the widget it was built with.
    RecordingController controller;
  };
  auto owned = std::make_unique<Window>(host);
  owned->controller.Setup() = controller.Setup();
  owned->controller.Setup().fMakeUserHitOKToCapture = FALSE;
  // FrameSlot finds the recording through this pointer, so it must name the controller that
  // records and not the fixture's.
  host.controller = &owned->controller;
  const QString file = data.filePath("deleted.avi");
  ASSERT_FALSE(owned->controller.SetFileName(file.toLocal8Bit().constData()));
  // No count of changes can be -1, so the comparison at the end fails if the deletion never took
  // place.
  int changesAtDelete = -1;
  host.onSlot = [&](int frameSlots) {
    if (frameSlots != 2) return;
    // Taken just before the deletion, so that a RecordingChanged call made by the destructors
    // would show as a difference.
    changesAtDelete = host.changes;
    host.controller = nullptr;
    owned.reset();
  };
  // `owned` is empty by the time Record() returns, so the call goes through a reference. That
  // reference dangles afterwards: only the returned answer, the host and the file may be looked
  // at.
  RecordingController& running = owned->controller;
  const RecordingAnswer answer = running.Record();
  EXPECT_TRUE(answer.completed);
  EXPECT_EQ(host.frameSlots, 2);
  EXPECT_EQ(host.started.size(), 1u);
  EXPECT_TRUE(host.finished.empty()) << "told from a destructor";
  EXPECT_EQ(host.changes, changesAtDelete) << "the host was called from a destructor";
  EXPECT_TRUE(QFileInfo(file).size() > 0);
}

}  // namespace
