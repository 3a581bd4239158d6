// A capture window's recordings: the capture file's name and the recording set-up, the file
// policy (the name's check, where a drive-letter name lands, the confirmation's text), the
// confirmation, the recording's loop, and its end, told once and returned as a value.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vfw/call_out.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/compression.h"
#include "platform/vfw/recording_report.h"
#include "platform/vfw/vfw.h"

class CaptureObserver;
class QWidget;
class Recording;

// Asks the user whether to record. Asked before anything of the file is touched; what the
// answer's nested event loop does meanwhile is judged after it.
class RecordingConfirmation {
 public:
  // True when the user chose to record.
  virtual bool Ask(const QString& text) = 0;

 protected:
  ~RecordingConfirmation() = default;
};

// The platform's box: "Capture", OK and Cancel.
class BoxConfirmation final : public RecordingConfirmation {
 public:
  explicit BoxConfirmation(QWidget* parent) : parent_(parent) {}
  bool Ask(const QString& text) override;

 private:
  QWidget* const parent_;
};

// What a recording needs of the window it records for.
class RecordingHost {
 public:
  // The attached driver's frame format, or null without a driver.
  virtual const std::vector<std::uint8_t>* DriverFormat() const = 0;
  // Who hears of the recording's start and end, or null.
  virtual CaptureObserver* Observer() const = 0;
  // At each frame slot: takes a frame, which comes back through Active()->Write.
  virtual void FrameSlot() = 0;
  // True when the driver wakes the window with each frame it has: the recording then has no
  // frame slots of its own, and frames come back through Active()->FrameArrived.
  virtual bool FramesArrive() const = 0;
  // A recording began or ended: pacing and the recording mark follow.
  virtual void RecordingChanged() = 0;

 protected:
  ~RecordingHost() = default;
};

// The answer to a recording request.
struct RecordingAnswer {
  // It ran, kept frames and ended cleanly; for a yielding recording, it began.
  bool completed = false;
  CaptureFailure failure;  // why it could not begin or ended Failed; empty when cancelled
};

class RecordingController {
 public:
  // `life` is the window's, `parent` carries its boxes; both borrowed for the controller's life.
  RecordingController(RecordingHost& host, const Lifeline& life, QWidget* parent);
  // A recording still running ends at once, its file completed, without telling anyone.
  ~RecordingController();
  RecordingController(const RecordingController&) = delete;
  RecordingController& operator=(const RecordingController&) = delete;

  // Checks and keeps the capture file's name; touches nothing on disk.
  CaptureFailure SetFileName(const char* name);
  CAPTUREPARMS& Setup() { return setup_; }
  CompressionSettings& Compression() { return compression_; }
  // The sound input recordings take when the set-up asks for sound; empty for the desktop's
  // default input.
  void SetAudioInput(const std::string& input) { audioInput_ = input; }
  const std::string& AudioInput() const { return audioInput_; }
  // Null puts the platform's box back.
  void SetConfirmation(RecordingConfirmation* confirmation) { confirmation_ = confirmation; }

  // Records into the named file until the recording ends. Runs nested event loops (the
  // confirmation, the recording's own): the window may be gone when it returns. With the
  // set-up's fYield a recording that began goes on in the running event loop once this has
  // returned, and its end is concluded and told from there, soon after it ended.
  RecordingAnswer Record();
  // The running recording, or null.
  Recording* Active() const;
  // Stops or aborts the running recording; false when none runs.
  bool Stop(bool abort);
  // Pauses or resumes the running recording (Recording::SetPaused); false when none runs.
  bool Pause(bool paused);
  void DeviceLost();
  // Ends the running recording now, with its file completed, and tells the observer when
  // `tell`; what the observer did is the answer. Everything when none runs.
  Survived EndNow(bool tell);

  // The question the confirmation asks for `name`, and where a drive-letter name lands.
  static QString ConfirmationText(const std::string& name);
  // The same, saying what sound is recorded with it: from `audioInput` (as the desktop names
  // it), or none when it is empty.
  static QString ConfirmationText(const std::string& name, const QString& audioInput);

 private:
  struct Session;
  // Completes the session's file and tells its end, once; returns what the telling left.
  Survived Conclude(Session& session, bool tell);
  // A yielding recording ended: concludes it, tells its end and lets it go.
  void ConcludeYielding(std::uint64_t serial);
  // The box for a recording that dropped more frames than its set-up allows.
  void WarnOfDrops(const Session& session);

  RecordingHost& host_;
  const Lifeline& life_;
  QWidget* const parent_;
  BoxConfirmation box_;
  RecordingConfirmation* confirmation_ = nullptr;
  std::string fileName_;
  std::string audioInput_;
  CAPTUREPARMS setup_;
  CompressionSettings compression_;
  Session* active_ = nullptr;  // lives on the stack of Record, or in yielding_
  // A yielding recording, from its start until its end has been told (and a little after).
  std::unique_ptr<Session> yielding_;
  std::uint64_t sessions_ = 0;  // tells a yielding recording from the one after it
  QObject timers_;              // the context of its conclusion, which goes with the controller
};
