#include "platform/audio/audio_placement.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

std::int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

AudioPlacement::AudioPlacement(PcmFormat format, std::int64_t zeroUs)
    : format_(format), zeroUs_(zeroUs) {}

std::int64_t AudioPlacement::FrameAt(std::int64_t monotonicUs) const {
  return std::llround(double(monotonicUs - zeroUs_) * format_.rate / 1e6);
}

void AudioPlacement::Silent(std::int64_t frames, std::vector<std::int16_t>* out) {
  if (frames <= 0) return;
  out->insert(out->end(), std::size_t(frames) * format_.channels, std::int16_t(0));
  placed_ += frames;
  silence_ += frames;
}

void AudioPlacement::Place(const AudioChunk& chunk, std::vector<std::int16_t>* out) {
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  if (frames == 0 || format_.channels == 0) return;
  // Where the chunk's stamp puts it, against where the timeline has got to.
  const std::int64_t error = FrameAt(chunk.capturedUs) - placed_;
  const double tolerance = double(kToleranceUs) * format_.rate / 1e6;
  const double jump = double(kJumpUs) * format_.rate / 1e6;
  std::int64_t correction = 0;
  if (!started_ || std::abs(double(error)) > jump) {
    // The first chunk, a gap or an overlap: placed where its own stamp says.
    started_ = true;
    correction = error;
    drift_ = 0;
  } else {
    // Jitter averages out; a steady trend (clock drift) is followed in whole frames.
    drift_ += (double(error) - drift_) / 16;
    if (std::abs(drift_) > tolerance) {
      correction = std::llround(drift_);
      drift_ -= double(correction);
    }
  }
  std::int64_t skip = 0;
  if (correction > 0) {
    Silent(correction, out);
  } else {
    skip = -correction;
  }
  if (skip >= frames) {
    leftOut_ += frames;
    // What was not placed is still owed: the next chunk's stamp says how much.
    if (correction < 0 && started_) drift_ = 0;
    return;
  }
  leftOut_ += skip;
  const auto first = chunk.samples.begin() + std::ptrdiff_t(skip * format_.channels);
  out->insert(out->end(), first, chunk.samples.begin() + std::ptrdiff_t(frames * format_.channels));
  placed_ += frames - skip;
}

void AudioPlacement::FillTo(std::int64_t endUs, std::vector<std::int16_t>* out) {
  Silent(FrameAt(endUs) - placed_, out);
}
