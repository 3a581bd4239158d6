// Lays captured sound onto a recording's timeline: sample frame n of the file plays at
// zeroUs + n / rate, where zeroUs is the capture time of the recording's first video frame.
// Sound captured before zero is left out; a gap between chunks (a hole the server reported,
// an input that stopped) becomes silence of its length; sound that overlaps what was placed
// is left out, so nothing plays twice. A chunk whose stamp jumps is held until the next one
// tells a real gap or overlap from a stamp gone astray (which is then placed in its turn). The
// stamps of successive chunks jitter by a little and a sound card's clock drifts against the
// system's: the placement follows the stamps' smoothed trend, once it strays past kToleranceUs, by
// playing chunks a little faster or slower (at most by kMaxStretch), so that the sound stays with
// the clock without a break.
#pragma once

#include <cstdint>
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

  AudioPlacement(PcmFormat format, std::int64_t zeroUs);

  // Appends to `out` what goes into the file for `chunk`: silence for a gap before it, then
  // its samples, less those that lie before zero or overlap sound already placed.
  void Place(const AudioChunk& chunk, std::vector<std::int16_t>* out);
  // Appends a chunk held back, where its own stamp puts it.
  void Flush(std::vector<std::int16_t>* out);
  // Flushes, then appends silence up to `endUs` on the timeline (the end of the video), when
  // the sound placed does not reach it.
  void FillTo(std::int64_t endUs, std::vector<std::int16_t>* out);

  // Sample frames placed so far, silence included.
  std::int64_t Placed() const { return placed_; }
  // Sample frames of silence put into gaps, and captured frames left out (before zero, in
  // overlaps, or gained back from a fast input's clock).
  std::int64_t Silence() const { return silence_; }
  std::int64_t LeftOut() const { return leftOut_; }
  // The sample frame that plays at `monotonicUs`.
  std::int64_t FrameAt(std::int64_t monotonicUs) const;

 private:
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
  double drift_ = 0;  // the smoothed difference between stamps and the timeline, in frames
};
