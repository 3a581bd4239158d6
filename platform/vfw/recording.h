// One recording of a capture window: frames into a file (AVI, or Matroska or MP4 by the
// file's extension), paced by the set-up's frame period, until it is stopped, aborted by key
// or mouse, runs out of time, or fails. With a sound source, the sound captured beside the
// frames goes into the same file: the first frame's capture time is zero for both, and each
// sample plays at the time it was captured.
#pragma once

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_placement.h"
#include "platform/audio/audio_source.h"
#include "platform/vfw/avi_writer.h"
#include "platform/vfw/compression.h"
#include "platform/vfw/media_writer.h"
#include "platform/vfw/recording_report.h"
#include "platform/vfw/recording_writer.h"
#include "platform/vfw/vfw.h"

class QEventLoop;

class Recording : public QObject {
 public:
  // `format` describes the frames the driver delivers. Null, with `failure` filled in, when
  // the file cannot be opened or cannot hold these frames; the file is then left as it was.
  static std::unique_ptr<Recording> Create(const std::string& path,
                                           const std::vector<std::uint8_t>& format,
                                           const CAPTUREPARMS& setup,
                                           const CompressionSettings& compression,
                                           CaptureFailure* failure = nullptr);
  // With `audio`, the file has a sound stream of its format, fed from it.
  static std::unique_ptr<Recording> Create(std::unique_ptr<CaptureFile> file,
                                           const std::vector<std::uint8_t>& format,
                                           const CAPTUREPARMS& setup,
                                           const CompressionSettings& compression,
                                           CaptureFailure* failure = nullptr,
                                           std::unique_ptr<AudioSource> audio = nullptr);
  ~Recording() override;

  // Runs a nested event loop until the recording ends; `takeFrame` is called at each frame
  // slot and hands frames back through Write. Without `takeFrame` the frames come by
  // themselves, through FrameArrived, and the loop only watches the limits.
  RecordingEnd Run(const std::function<void()>& takeFrame);
  // Starts the recording without a loop of its own: it goes on in the event loop that is
  // running, and `ended` is called once, from inside whatever ended it, when it ends. The
  // call must not delete the recording; whoever owns it concludes it afterwards.
  void Start(const std::function<void()>& takeFrame, std::function<void()> ended);
  // Writes one frame at the place its capture time gives it. `monotonicUs` is the same
  // capture time on CLOCK_MONOTONIC, which places the sound against the frames; -1 when the
  // device does not say, and the time the frame reached the recording is taken.
  void Write(const VIDEOHDR& frame, std::int64_t monotonicUs = -1);
  // A frame that arrived by itself: written like Write when its capture time reaches a slot
  // after the last one filled; one that comes sooner (a device faster than the recording's
  // rate) is left out, neither written nor dropped. True when it was written.
  bool FrameArrived(const VIDEOHDR& frame, std::int64_t monotonicUs = -1);
  // Ends it Stopped, Aborted or by its TimeLimit; an ended recording keeps its first end.
  void Stop(RecordingEnd why);
  // Ends it Failed for `why` (a lost device); a failure to write ends it by itself.
  void Fail(const CaptureFailure& why);
  // Closes the file; false when its end could not be written.
  bool Finish();
  // While paused, frames are neither written nor counted as dropped; on resuming, the next
  // frame takes the slot after the last one written, so the file's timeline goes on without
  // the paused span and without a gap. The sound captured while paused is left out likewise:
  // after the pause, sound and picture play together as they did before it. The pause holds
  // from `atUs` (now when -1) on CLOCK_MONOTONIC, by capture time: a frame captured before it
  // and handed over after it is written, one captured during it and handed over after the
  // resume is left out.
  void SetPaused(bool paused, std::int64_t atUs = -1);
  bool Paused() const { return paused_; }

  bool Running() const { return end_ == RecordingEnd::Running; }
  RecordingEnd End() const { return end_; }
  // Frames kept in the file, readable there; a frame the file could not take is not one. While
  // the file is written, the frames on their way to it count too; once it failed or is
  // finished, only the ones it holds.
  std::int64_t FramesCaptured() const {
    if (!file_) return 0;
    if (finished_ || file_->Failure()) return std::min(captured_, file_->FramesWritten());
    return captured_ - file_->FramesLost();
  }
  // Frames lost: late ones, ones the file's worker had no room for or could not read.
  std::int64_t FramesDropped() const { return dropped_ + (file_ ? file_->FramesLost() : 0); }
  // Frames in the file so far; behind FramesCaptured by those still on their way.
  std::int64_t FramesWritten() const { return file_ ? file_->FramesWritten() : 0; }
  // True once the first frame reached the file; a recording that never began left the file
  // as it was.
  bool Began() const { return file_ && file_->Began(); }
  // Why writing the file failed, when it did.
  CaptureFailure WriteFailure() const { return file_ ? file_->Failure() : CaptureFailure{}; }
  // Why it ended Failed: the reason given to Fail, else the file's own.
  CaptureFailure Failure() const { return failure_ ? failure_ : WriteFailure(); }
  // Milliseconds of the file's timeline from its first frame to its last; paused time is not
  // in it.
  DWORD ElapsedMs() const { return elapsedMs_; }
  // How long the file plays: its frame slots up to the last one written, in milliseconds.
  std::int64_t DurationMs() const {
    return captured_ > 0 ? (lastIndex_ + 1) * std::int64_t(setup_.dwRequestMicroSecPerFrame) / 1000
                         : 0;
  }
  // Called once, from inside Write, when the sound input stops delivering or cannot keep up:
  // the recording goes on, with silence in the sound's place. Not called again.
  void SetAudioTrouble(std::function<void(const CaptureFailure&)> told) {
    audioTrouble_ = std::move(told);
  }
  bool RecordsAudio() const { return audio_ != nullptr; }
  // The sound's newest peak, 0 to 1; -1 when no sound is recorded.
  float AudioLevel() const { return audio_ && !audioLost_ ? audio_->Level() : -1.0f; }
  QString AudioInput() const { return audio_ ? audio_->InputDescription() : QString(); }
  // Sample frames in the file's sound stream, and of silence put in for sound that was lost.
  std::int64_t AudioFramesWritten() const { return file_ ? file_->AudioFramesWritten() : 0; }
  std::int64_t AudioSilence() const { return placement_ ? placement_->Silence() : 0; }
  // The frame period the file keeps, in microseconds.
  DWORD PeriodUs() const { return setup_.dwRequestMicroSecPerFrame; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Recording() = default;
  void Tick();
  // What Run and Start share: the frame slots, the time limit and the abort keys.
  void Begin(const std::function<void()>& takeFrame);
  // After a pause, moves the stream's clock so that `frame` lands right after the last slot.
  // `monotonicUs` is the frame's capture time on CLOCK_MONOTONIC, which the sound follows.
  void RebaseAfterPause(const VIDEOHDR& frame, std::int64_t monotonicUs);
  void TakeAudioWhilePaused();
  // True when a frame captured at `monotonicUs` falls into a pause, and is left out.
  bool InPause(std::int64_t monotonicUs);
  // Leaves the sound out from the video's end on, once per pause.
  void CutSound();
  // The frame's slot: its capture time on the stream's clock, after the last slot taken.
  std::int64_t IndexOf(const VIDEOHDR& frame) const;
  // Stops the recording when its time limit is reached, else sets the limit's timer; true
  // when it stopped.
  bool CheckLimit();
  // The sound captured so far, placed on the timeline and written up to the end of the
  // video; with `last`, what is still on its way up to that end too, and silence for the rest.
  bool PumpAudio(bool last);
  std::int64_t VideoEndUs() const;

  // The file: AVI, Matroska or MP4, written on a worker of its own.
  std::unique_ptr<RecordingWriter> file_;
  bool finished_ = false;
  std::vector<std::uint8_t> format_;
  CAPTUREPARMS setup_{};
  bool checkJpeg_ = false;  // frames arrive as motion JPEG and are written as they came
  QTimer timer_;
  QTimer limit_;
  QEventLoop* loop_ = nullptr;
  std::function<void()> takeFrame_;
  std::function<void()> ended_;
  bool paused_ = false;
  bool rebase_ = false;           // resumed, and no frame written since
  std::int64_t pausedAtUs_ = 0;   // capture times from these on fall into the pause...
  std::int64_t resumedAtUs_ = 0;  // ...up to this one
  bool soundCut_ = false;         // the sound is left out for the pause under way
  RecordingEnd end_ = RecordingEnd::Running;
  CaptureFailure failure_;
  std::int64_t slot_ = 0;
  std::int64_t lastIndex_ = -1;
  std::int64_t captured_ = 0;
  std::int64_t dropped_ = 0;
  DWORD firstCaptured_ = 0;
  DWORD elapsedMs_ = 0;
  qint64 startedNs_ = 0;
  std::unique_ptr<AudioSource> audio_;
  std::optional<AudioPlacement> placement_;
  std::deque<AudioChunk> chunks_;
  std::vector<std::int16_t> placed_;  // placed on the timeline, past the video's end so far
  std::size_t placedFrom_ = 0;        // samples of `placed_` already in the file
  std::int64_t zeroUs_ = 0;           // the first frame's capture time on CLOCK_MONOTONIC
  bool audioLost_ = false;
  std::function<void(const CaptureFailure&)> audioTrouble_;
};
