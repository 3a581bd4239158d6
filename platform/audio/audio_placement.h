// Lays captured sound onto a recording's timeline: sample frame n of the file plays at
// zeroUs + n / rate, where zeroUs is the capture time of the recording's first video frame.
// Sound captured before zero is left out; a gap between chunks (a hole the server reported,
// an input that stopped) becomes silence of its length; sound that overlaps what was placed
// is left out, so nothing plays twice. A chunk whose stamp jumps is held until the next one
// tells a real gap or overlap from a stamp gone astray (which is then placed in its turn). The
// stamps of successive chunks jitter by a little and a sound card's clock drifts against the
// system's: the placement follows the stamps' smoothed trend, once it strays past kToleranceUs, by
// playing chunks a little faster or slower (at most by kMaxStretch), so that the sound stays with
// the clock without a break. A pause cuts the sound captured while it lasts out of the
// timeline: what was captured after it plays right after what was captured before it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/audio/audio_chunk.h"

class AudioPlacement {
 public:
  // How far the smoothed stamps may stray before the timeline is corrected, and how far one
  // chunk's own stamp may stray before it is taken as a gap (or an overlap) at once.
  static constexpr std::int64_t kToleranceUs = 3000;
  static constexpr std::int64_t kJumpUs = 30000;
  static constexpr double kMaxStretch = 0.005;
  // Sound captured while paused is kept this long, newest first, for the resume to tell
  // where the pause ended; older sound of the pause is left out at once.
  static constexpr std::int64_t kPausedKeepUs = 1000000;

  AudioPlacement(PcmFormat format, std::int64_t zeroUs);

  // Appends to `out` what goes into the file for `chunk`: silence for a gap before it, then
  // its samples, less those that lie before zero or overlap sound already placed.
  void Place(const AudioChunk& chunk, std::vector<std::int16_t>* out);
  // Appends a chunk held back, where its own stamp puts it.
  void Flush(std::vector<std::int16_t>* out);
  // Flushes, then appends silence up to `endUs` on the timeline (the end of the video), when
  // the sound placed does not reach it.
  void FillTo(std::int64_t endUs, std::vector<std::int16_t>* out);

  // Sound captured from `atUs` on is left out, until Resume. Ignored while paused.
  void Pause(std::int64_t atUs);
  // Sound captured from `atUs` on plays right after the sound captured before the pause: the
  // zero moves on by the paused time. Appends to `out` what that places of the sound kept
  // during the pause. Ignored when not paused, or for an `atUs` before the pause.
  void Resume(std::int64_t atUs, std::vector<std::int16_t>* out);
  bool Paused() const { return !cuts_.empty() && cuts_.back().toUs < 0; }

  // Sample frames placed so far, silence included.
  std::int64_t Placed() const { return placed_; }
  // Sample frames of silence put into gaps, and captured frames left out (before zero, in
  // overlaps, or gained back from a fast input's clock).
  std::int64_t Silence() const { return silence_; }
  std::int64_t LeftOut() const { return leftOut_; }
  // The sample frame that plays at `monotonicUs`.
  std::int64_t FrameAt(std::int64_t monotonicUs) const;

 private:
  // A pause on the capture clock; `toUs` is -1 until it is resumed.
  struct Cut {
    std::int64_t fromUs = 0;
    std::int64_t toUs = -1;
  };

  // Places a chunk by its stamp alone, pauses aside.
  void PlaceStamped(const AudioChunk& chunk, std::vector<std::int16_t>* out);
  // Places `frames` frames of `chunk` from frame `first` on, stamped `shiftUs` later than
  // they were captured.
  void PlacePiece(const AudioChunk& chunk, std::int64_t first, std::int64_t frames,
                  std::int64_t shiftUs, std::vector<std::int16_t>* out);
  // Frames of `chunk`, from frame `first` on, captured before `atUs`.
  std::int64_t FramesBefore(const AudioChunk& chunk, std::int64_t first, std::int64_t atUs) const;
  // The pauses resumed and still ahead of the sound placed, which the zero has moved past.
  std::int64_t ShiftAhead() const;
  void Silent(std::int64_t frames, std::vector<std::int16_t>* out);
  // Places a chunk where its stamp says; or after the sound before it, `error` (how far its
  // stamp strays) followed as a trend.
  void Jump(const AudioChunk& chunk, std::vector<std::int16_t>* out);
  void Follow(const AudioChunk& chunk, std::int64_t error, std::vector<std::int16_t>* out);
  // Appends `frames` frames of `samples` played over `into` frames.
  void Append(const std::int16_t* samples, std::int64_t frames, std::int64_t into,
              std::vector<std::int16_t>* out);

  PcmFormat format_;
  std::int64_t zeroUs_;
  std::int64_t placed_ = 0;
  std::int64_t silence_ = 0;
  std::int64_t leftOut_ = 0;
  bool started_ = false;
  std::optional<AudioChunk> held_;  // a chunk whose stamp jumped, until the next one comes
  double drift_ = 0;      // the smoothed difference between stamps and the timeline, in frames
  std::deque<Cut> cuts_;  // pauses that sound still to come may reach into
  std::deque<AudioChunk> pausedSound_;  // captured during the pause that is not resumed yet
};
