#include "platform/vfw/recording.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/logging.h"
#include "platform/vfw/jpeg_completeness.h"
#include "platform/vfw/queued_avi_writer.h"
#include "platform/win32/dib.h"

namespace {

// The virtual key that aborts a recording, as the toolkit names it; 0 for none it knows.
int QtKeyOf(UINT virtualKey) {
  if (virtualKey >= '0' && virtualKey <= '9') return Qt::Key_0 + int(virtualKey - '0');
  if (virtualKey >= 'A' && virtualKey <= 'Z') return Qt::Key_A + int(virtualKey - 'A');
  if (virtualKey >= 0x70 && virtualKey <= 0x87) return Qt::Key_F1 + int(virtualKey - 0x70);
  switch (virtualKey) {
    case 0x1B:
      return Qt::Key_Escape;
    case 0x20:
      return Qt::Key_Space;
    case 0x0D:
      return Qt::Key_Return;
    case 0x08:
      return Qt::Key_Backspace;
    case 0x09:
      return Qt::Key_Tab;
    default:
      return 0;
  }
}

qint64 NowNs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return clock.nsecsElapsed();
}

}  // namespace

std::unique_ptr<Recording> Recording::Create(const std::string& path,
                                             const std::vector<std::uint8_t>& format,
                                             const CAPTUREPARMS& setup,
                                             const CompressionSettings& compression,
                                             CaptureFailure* failure) {
  std::unique_ptr<CaptureFile> file = CaptureFile::Open(path, failure);
  if (!file) return nullptr;
  return Create(std::move(file), format, setup, compression, failure);
}

std::unique_ptr<Recording> Recording::Create(std::unique_ptr<CaptureFile> file,
                                             const std::vector<std::uint8_t>& format,
                                             const CAPTUREPARMS& setup,
                                             const CompressionSettings& compression,
                                             CaptureFailure* failure,
                                             std::unique_ptr<AudioSource> audio) {
  if (format.size() < sizeof(BITMAPINFOHEADER) || setup.dwRequestMicroSecPerFrame == 0) {
    qCDebug(lcRecording) << "recording refused: no frame format or no frame period";
    if (failure)
      *failure = {CaptureError::WriteFailed,
                  setup.dwRequestMicroSecPerFrame == 0
                      ? QString("The frame period asked for is 0 microseconds; a recording "
                                "needs one of at least 1.")
                      : QString("The frame format is %1 bytes long, shorter than its %2-byte "
                                "header.")
                            .arg(format.size())
                            .arg(sizeof(BITMAPINFOHEADER))};
    return nullptr;  // `file` goes with it, removed again when it was created for it
  }
  // Everything below reads the format by its header: a header that describes no frames
  // the platform takes is refused here, whatever its numbers.
  DibLayout layout;
  const char* why = nullptr;
  if (!DescribeFormat(format.data(), format.size(), &layout, &why)) {
    qCDebug(lcRecording) << "recording refused: frame format refused:" << why;
    if (failure) {
      *failure = {CaptureError::WriteFailed,
                  QString("The recording cannot store these frames: %1.").arg(why)};
    }
    return nullptr;
  }
  std::unique_ptr<Recording> recording(new Recording);
  recording->format_ = format;
  recording->setup_ = setup;
  // Capture times are whole milliseconds and the file keeps no faster rate: a shorter period
  // could place no frame, only fill the file with empty chunks between them.
  if (setup.dwRequestMicroSecPerFrame < AviWriter::kShortestPeriodUs) {
    qCDebug(lcRecording) << "frame period of" << setup.dwRequestMicroSecPerFrame << "us recorded as"
                         << AviWriter::kShortestPeriodUs << "us";
    recording->setup_.dwRequestMicroSecPerFrame = AviWriter::kShortestPeriodUs;
  }
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
  recording->checkJpeg_ = header->biCompression == FOURCC_MJPG;
  // Matroska and MP4 by the file's extension; every other name is an AVI file, as always.
  if (const std::optional<MediaContainer> container = MediaWriter::ContainerFor(file->Path())) {
    const PcmFormat sound = audio ? audio->Format() : PcmFormat{};
    recording->file_ = MediaWriter::Create(std::move(file), *container, format,
                                           recording->setup_.dwRequestMicroSecPerFrame, compression,
                                           failure, audio ? &sound : nullptr);
    if (!recording->file_) return nullptr;
    recording->audio_ = std::move(audio);
    return recording;
  }
  if (compression.codec == VideoCodec::H264 || compression.codec == VideoCodec::Ffv1) {
    const char* codec = compression.codec == VideoCodec::H264 ? "H.264" : "FFV1";
    qCDebug(lcRecording) << "recording refused: an AVI file keeps no" << codec;
    if (failure) {
      *failure = {CaptureError::WriteFailed,
                  QString("The recording cannot be begun: an AVI file keeps raw frames or "
                          "motion JPEG, not %1; name a Matroska (.mkv) or MP4 (.mp4) file.")
                      .arg(codec)};
    }
    return nullptr;
  }
  // Raw frames asked for as motion JPEG are encoded on the file's worker.
  const bool encode =
      compression.codec == VideoCodec::Mjpeg && header->biCompression != FOURCC_MJPG;
  const PcmFormat sound = audio ? audio->Format() : PcmFormat{};
  recording->file_ = QueuedAviWriter::Create(
      std::move(file), format, recording->setup_.dwRequestMicroSecPerFrame,
      encode ? std::clamp(compression.quality, 1, 100) : 0, failure, audio ? &sound : nullptr);
  if (!recording->file_) return nullptr;
  recording->audio_ = std::move(audio);
  return recording;
}

Recording::~Recording() {
  if (qApp) qApp->removeEventFilter(this);
}

RecordingEnd Recording::Run(const std::function<void()>& takeFrame) {
  QEventLoop loop;
  loop_ = &loop;
  Begin(takeFrame);
  if (end_ == RecordingEnd::Running) loop.exec();
  timer_.stop();
  limit_.stop();
  qApp->removeEventFilter(this);
  loop_ = nullptr;
  return end_;
}

void Recording::Start(const std::function<void()>& takeFrame, std::function<void()> ended) {
  ended_ = std::move(ended);
  // Ended before it started (stopped while its start was being told): its owner concludes it.
  if (!Running()) {
    std::exchange(ended_, {})();
    return;
  }
  Begin(takeFrame);
}

void Recording::Begin(const std::function<void()>& takeFrame) {
  takeFrame_ = takeFrame;
  startedNs_ = NowNs();
  qApp->installEventFilter(this);
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, &Recording::Tick);
  if (takeFrame_) timer_.start(0);
  // The time limit has a timer of its own: it fires on time even when no frame slot comes
  // before it (a long frame period, a driver with nothing to give).
  if (setup_.fLimitEnabled) {
    limit_.setSingleShot(true);
    limit_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit_, &QTimer::timeout, this, &Recording::CheckLimit);
    CheckLimit();
  }
}

bool Recording::CheckLimit() {
  if (!Running() || !setup_.fLimitEnabled) return false;
  const qint64 leftNs = qint64(setup_.wTimeLimit) * 1000000000 - (NowNs() - startedNs_);
  if (leftNs <= 0) {
    Stop(RecordingEnd::TimeLimit);
    return true;
  }
  // A limit past the longest timer interval is reached in steps.
  limit_.start(int(std::min<qint64>((leftNs + 999999) / 1000000, INT_MAX)));
  return false;
}

void Recording::Tick() {
  if (!Running() || CheckLimit()) return;
  const qint64 periodNs = qint64(setup_.dwRequestMicroSecPerFrame) * 1000;
  // Taking a frame calls out: the recording may be concluded and deleted meanwhile.
  const QPointer<Recording> alive(this);
  takeFrame_();
  if (!alive || !Running()) return;
  // The next frame slot after now; slots that passed while this one was handled are gone.
  const qint64 now = NowNs() - startedNs_;
  slot_ = std::max<std::int64_t>(slot_ + 1, now / periodNs + 1);
  const qint64 waitMs = (slot_ * periodNs - now + 999999) / 1000000;
  timer_.start(int(std::clamp<qint64>(waitMs, 0, INT_MAX)));
}

std::int64_t Recording::IndexOf(const VIDEOHDR& frame) const {
  // The frame's place in time: its capture time on the stream's clock of frame periods.
  const double sinceFirstUs = double(frame.dwTimeCaptured - firstCaptured_) * 1000.0;
  const std::int64_t index = std::llround(sinceFirstUs / setup_.dwRequestMicroSecPerFrame);
  return std::max(index, lastIndex_ + 1);
}

void Recording::RebaseAfterPause(const VIDEOHDR& frame, std::int64_t monotonicUs) {
  if (!std::exchange(rebase_, false) || captured_ == 0) return;
  const std::int64_t nextUs = (lastIndex_ + 1) * std::int64_t(setup_.dwRequestMicroSecPerFrame);
  firstCaptured_ = DWORD(frame.dwTimeCaptured - DWORD(std::llround(double(nextUs) / 1000.0)));
  // The sound's zero moves on by the same paused time: what is captured from this frame on
  // plays with it.
  zeroUs_ = monotonicUs - nextUs;
  if (placement_) placement_->Resume(monotonicUs, &placed_);
}

void Recording::SetPaused(bool paused, std::int64_t atUs) {
  if (!Running() || paused == paused_) return;
  if (atUs < 0) atUs = MonotonicMicroseconds();
  paused_ = paused;
  if (paused) {
    pausedAtUs_ = atUs;
    soundCut_ = false;
  } else {
    // No frame captured after the pause came meanwhile: the video ends where it is now.
    CutSound();
    resumedAtUs_ = atUs;
    rebase_ = true;
  }
  qCDebug(lcRecording) << (paused ? "recording paused after" : "recording resumed after")
                       << FramesCaptured() << "frames";
}

void Recording::CutSound() {
  // The sound captured from the video's end on is left out until the pause ends.
  if (std::exchange(soundCut_, true)) return;
  if (placement_) placement_->Pause(VideoEndUs());
}

bool Recording::InPause(std::int64_t monotonicUs) {
  if (paused_) {
    // Captured before the pause was asked, and handed over after it: it is still written.
    if (monotonicUs < pausedAtUs_) return false;
    CutSound();
    return true;
  }
  // Captured during the pause, and handed over after it ended.
  return rebase_ && monotonicUs < resumedAtUs_;
}

void Recording::TakeAudioWhilePaused() {
  // The input goes on delivering: its sound is placed up to the pause, the rest let go.
  if (audio_ && !PumpAudio(false)) Fail(WriteFailure());
}

void Recording::Write(const VIDEOHDR& frame, std::int64_t monotonicUs) {
  if (!Running()) return;
  if (monotonicUs < 0) monotonicUs = MonotonicMicroseconds();
  if (InPause(monotonicUs)) {
    TakeAudioWhilePaused();
    return;
  }
  RebaseAfterPause(frame, monotonicUs);
  // A motion-JPEG picture cut short is lost like a late frame: its slot stays empty.
  if (checkJpeg_ && !JpegLooksComplete(frame.lpData, frame.dwBytesUsed)) {
    qCDebug(lcRecording) << "motion-JPEG frame of" << frame.dwBytesUsed
                         << "bytes dropped: it is incomplete";
    if (captured_ == 0) {
      ++dropped_;  // the recording's clock starts at its first kept frame
      return;
    }
    // Its slot is taken, so that the next frame does not land in it.
    const std::int64_t index = IndexOf(frame);
    dropped_ += index - lastIndex_;
    lastIndex_ = index;
    return;
  }
  if (captured_ == 0) {
    firstCaptured_ = frame.dwTimeCaptured;
    // Zero for the sound too: the first frame's capture time, which its stamps share.
    zeroUs_ = monotonicUs;
    if (audio_) placement_.emplace(audio_->Format(), zeroUs_);
  }
  ++captured_;
  const std::int64_t index = IndexOf(frame);
  dropped_ += index - lastIndex_ - 1;
  lastIndex_ = index;
  elapsedMs_ = frame.dwTimeCaptured - firstCaptured_;
  switch (file_->WriteFrame(index, frame.lpData, frame.dwBytesUsed)) {
    case RecordingWriter::Taken::Queued:
      if (audio_ && !PumpAudio(false)) Fail(file_->Failure());
      return;
    case RecordingWriter::Taken::Dropped:
      --captured_;  // lost on its way: its slot stays empty
      ++dropped_;
      return;
    case RecordingWriter::Taken::Refused:
      --captured_;  // not in the file
      Fail(file_->Failure());
      return;
  }
}

std::int64_t Recording::VideoEndUs() const {
  // The file's video plays until its last frame's period is over.
  return zeroUs_ + (lastIndex_ + 1) * std::int64_t(setup_.dwRequestMicroSecPerFrame);
}

bool Recording::PumpAudio(bool last) {
  // Sound is queued behind the first frame; the file takes it once that frame is in it.
  if (!audio_ || !placement_) return true;
  const std::int64_t endUs = VideoEndUs();
  // At the end, the sound captured up to the video's end is waited for, a little: it reaches
  // this process a server's latency after its capture.
  if (last && !audioLost_) audio_->WaitFor(endUs, 500);
  audio_->Take(&chunks_);
  if (placedFrom_ > 0) {
    placed_.erase(placed_.begin(), placed_.begin() + std::ptrdiff_t(placedFrom_));
    placedFrom_ = 0;
  }
  for (const AudioChunk& chunk : chunks_) placement_->Place(chunk, &placed_);
  chunks_.clear();
  if (!audioLost_) {
    if (const CaptureFailure lost = audio_->Lost()) {
      audioLost_ = true;
      const DWORD atMs = DWORD((MonotonicMicroseconds() - zeroUs_) / 1000);
      const CaptureFailure told{
          lost.code, QString("%1 The recording goes on with silence in place of sound from "
                             "%2:%3 on.")
                         .arg(lost.text)
                         .arg(atMs / 60000)
                         .arg(atMs / 1000 % 60, 2, 10, QChar('0'))};
      qCWarning(lcRecording) << told.text;
      if (audioTrouble_) audioTrouble_(told);
      if (!Running()) return true;
    }
  }
  // A lost input, or the end: silence up to the video's end, where no sound can come.
  if (audioLost_ || last) placement_->FillTo(endUs, &placed_);
  const std::uint16_t channels = audio_->Format().channels;
  const std::int64_t endFrame = placement_->FrameAt(endUs);
  const std::int64_t inFile = AudioFramesWritten();
  const std::int64_t queued = std::int64_t(placed_.size() / channels);
  // Placed frames reach up to placement_->Placed(); the file takes them up to the video's end.
  const std::int64_t firstQueued = placement_->Placed() - queued;
  const std::int64_t take = std::min(queued, std::max<std::int64_t>(0, endFrame - firstQueued));
  if (firstQueued != inFile) {
    qCWarning(lcRecording) << "sound out of step with the file:" << firstQueued << "placed,"
                           << inFile << "written";
  }
  if (take > 0 && !file_->WriteAudio(placed_.data(), std::size_t(take))) return false;
  placedFrom_ = std::size_t(take) * channels;
  return true;
}

bool Recording::FrameArrived(const VIDEOHDR& frame, std::int64_t monotonicUs) {
  if (!Running()) return false;
  if (monotonicUs < 0) monotonicUs = MonotonicMicroseconds();
  if (InPause(monotonicUs)) {
    TakeAudioWhilePaused();
    return false;
  }
  RebaseAfterPause(frame, monotonicUs);
  if (captured_ > 0) {
    const double sinceFirstUs = double(frame.dwTimeCaptured - firstCaptured_) * 1000.0;
    if (std::llround(sinceFirstUs / setup_.dwRequestMicroSecPerFrame) <= lastIndex_) {
      return false;
    }
  }
  const std::int64_t before = captured_;
  Write(frame, monotonicUs);
  return captured_ > before;
}

void Recording::Fail(const CaptureFailure& why) {
  if (!Running()) return;
  failure_ = why;
  Stop(RecordingEnd::Failed);
}

void Recording::Stop(RecordingEnd why) {
  if (!Running() || why == RecordingEnd::Running) return;
  end_ = why;
  timer_.stop();
  limit_.stop();
  if (loop_) loop_->quit();
  if (ended_) {
    qApp->removeEventFilter(this);
    std::exchange(ended_, {})();
  }
}

bool Recording::Finish() {
  if (Running()) end_ = RecordingEnd::Stopped;
  if (!file_ || finished_) return false;
  // The sound ends with the video, to the sample; the input is let go.
  if (audio_ && placement_ && captured_ > 0 && !file_->Failure() && !PumpAudio(true)) {
    qCWarning(lcRecording) << "the end of the sound could not be given to the file";
  }
  audio_.reset();
  const bool finished = file_->Finish();
  finished_ = true;
  // The file's failure may have come on its worker after the last frame given.
  if (const CaptureFailure why = file_->Failure(); why && end_ != RecordingEnd::Failed) {
    failure_ = why;
    end_ = RecordingEnd::Failed;
  }
  return finished;
}

bool Recording::eventFilter(QObject* watched, QEvent* event) {
  if (!Running()) return false;
  if (event->type() == QEvent::KeyPress) {
    const int key = QtKeyOf(setup_.vKeyAbort);
    if (key != 0 && static_cast<QKeyEvent*>(event)->key() == key) Stop(RecordingEnd::Aborted);
  } else if (event->type() == QEvent::MouseButtonPress) {
    const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
    if ((button == Qt::LeftButton && setup_.fAbortLeftMouse) ||
        (button == Qt::RightButton && setup_.fAbortRightMouse)) {
      Stop(RecordingEnd::Aborted);
    }
  }
  return QObject::eventFilter(watched, event);
}
