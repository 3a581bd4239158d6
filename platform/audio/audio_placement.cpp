#include "platform/audio/audio_placement.h"

#include <algorithm>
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

void AudioPlacement::Pause(std::int64_t atUs) {
  if (Paused()) return;
  cuts_.push_back({atUs, -1});
}

void AudioPlacement::Resume(std::int64_t atUs, std::vector<std::int16_t>* out) {
  if (!Paused() || atUs < cuts_.back().fromUs) return;
  Cut& cut = cuts_.back();
  cut.toUs = atUs;
  zeroUs_ += cut.toUs - cut.fromUs;
  std::deque<AudioChunk> kept = std::move(pausedSound_);
  pausedSound_.clear();
  for (const AudioChunk& chunk : kept) Place(chunk, out);
}

std::int64_t AudioPlacement::ShiftAhead() const {
  std::int64_t shift = 0;
  for (const Cut& cut : cuts_) {
    if (cut.toUs >= 0) shift += cut.toUs - cut.fromUs;
  }
  return shift;
}

std::int64_t AudioPlacement::FramesBefore(const AudioChunk& chunk, std::int64_t first,
                                          std::int64_t atUs) const {
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels) - first;
  const std::int64_t before =
      std::llround(double(atUs - chunk.capturedUs) * format_.rate / 1e6) - first;
  return std::clamp<std::int64_t>(before, 0, frames);
}

void AudioPlacement::PlacePiece(const AudioChunk& chunk, std::int64_t first, std::int64_t frames,
                                std::int64_t shiftUs, std::vector<std::int16_t>* out) {
  if (frames <= 0) return;
  AudioChunk piece;
  piece.capturedUs = chunk.capturedUs + shiftUs + std::llround(double(first) * 1e6 / format_.rate);
  const auto begin = chunk.samples.begin() + std::ptrdiff_t(first * format_.channels);
  piece.samples.assign(begin, begin + std::ptrdiff_t(frames * format_.channels));
  PlaceStamped(piece, out);
}

void AudioPlacement::Place(const AudioChunk& chunk, std::vector<std::int16_t>* out) {
  if (format_.channels == 0) return;
  if (cuts_.empty()) {
    PlaceStamped(chunk, out);
    return;
  }
  // The chunk walks through the pauses it reaches into, in order.
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  std::int64_t first = 0;
  while (first < frames && !cuts_.empty()) {
    const Cut cut = cuts_.front();
    // Captured before the pause: plays where it did, on a zero that has moved past the
    // pauses resumed since.
    const std::int64_t before = FramesBefore(chunk, first, cut.fromUs);
    PlacePiece(chunk, first, before, ShiftAhead(), out);
    first += before;
    if (first == frames) return;
    if (cut.toUs < 0) {
      // Paused still: kept a while, for the resume to tell what of it follows the pause.
      AudioChunk rest;
      rest.capturedUs = chunk.capturedUs + std::llround(double(first) * 1e6 / format_.rate);
      rest.samples.assign(chunk.samples.begin() + std::ptrdiff_t(first * format_.channels),
                          chunk.samples.end());
      pausedSound_.push_back(std::move(rest));
      while (pausedSound_.size() > 1 &&
             pausedSound_.back().capturedUs - pausedSound_.front().capturedUs > kPausedKeepUs) {
        leftOut_ += std::int64_t(pausedSound_.front().samples.size() / format_.channels);
        pausedSound_.pop_front();
      }
      return;
    }
    const std::int64_t during = FramesBefore(chunk, first, cut.toUs);
    leftOut_ += during;
    first += during;
    if (first == frames) return;
    // Past the pause: so is all the sound still to come.
    cuts_.pop_front();
  }
  PlacePiece(chunk, first, frames - first, ShiftAhead(), out);
}

void AudioPlacement::PlaceStamped(const AudioChunk& chunk, std::vector<std::int16_t>* out) {
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  if (frames == 0 || format_.channels == 0) return;
  const double jump = double(kJumpUs) * format_.rate / 1e6;
  if (held_) {
    // The chunk after one whose stamp jumped: when this one follows the one before the jump
    // without a gap, the jump was that stamp's alone, and the held chunk goes in between.
    const std::int64_t heldFrames = std::int64_t(held_->samples.size() / format_.channels);
    const bool lone = std::abs(double(FrameAt(chunk.capturedUs) - placed_ - heldFrames)) <= jump;
    AudioChunk held = std::move(*held_);
    held_.reset();
    if (lone) {
      Follow(held, 0, out);
    } else {
      Jump(held, out);
    }
    PlaceStamped(chunk, out);
    return;
  }
  // Where the chunk's stamp puts it, against where the timeline has got to.
  const std::int64_t error = FrameAt(chunk.capturedUs) - placed_;
  if (!started_) {
    started_ = true;
    Jump(chunk, out);
  } else if (std::abs(double(error)) > jump) {
    // A gap or an overlap, or one stamp gone astray: the next chunk tells which.
    held_ = chunk;
  } else {
    Follow(chunk, error, out);
  }
}

void AudioPlacement::Flush(std::vector<std::int16_t>* out) {
  if (!held_) return;
  AudioChunk held = std::move(*held_);
  held_.reset();
  Jump(held, out);
}

void AudioPlacement::Jump(const AudioChunk& chunk, std::vector<std::int16_t>* out) {
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  const std::int64_t error = FrameAt(chunk.capturedUs) - placed_;
  drift_ = 0;
  std::int64_t skip = 0;
  if (error > 0) {
    Silent(error, out);
  } else {
    skip = std::min(-error, frames);
  }
  leftOut_ += skip;
  Append(chunk.samples.data() + skip * format_.channels, frames - skip, frames - skip, out);
}

void AudioPlacement::Follow(const AudioChunk& chunk, std::int64_t error,
                            std::vector<std::int16_t>* out) {
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  const double tolerance = double(kToleranceUs) * format_.rate / 1e6;
  // Jitter averages out; a steady trend (the input's clock runs apart from the system's) is
  // followed by playing the chunk a little faster or slower, at most by kMaxStretch, so that
  // the sound goes on without a break.
  drift_ += (double(error) - drift_) / 32;
  std::int64_t correction = 0;
  if (std::abs(drift_) > tolerance) {
    const auto most = std::max<std::int64_t>(1, std::llround(double(frames) * kMaxStretch));
    correction = std::clamp<std::int64_t>(std::llround(drift_), -most, most);
    drift_ -= double(correction);
  }
  Append(chunk.samples.data(), frames, frames + correction, out);
  if (correction < 0) leftOut_ += -correction;
}

void AudioPlacement::Append(const std::int16_t* samples, std::int64_t frames, std::int64_t into,
                            std::vector<std::int16_t>* out) {
  if (frames <= 0 || into <= 0) return;
  const std::uint16_t channels = format_.channels;
  if (into == frames) {
    out->insert(out->end(), samples, samples + frames * channels);
  } else {
    // Linear interpolation from `frames` onto `into` frames, first and last kept.
    const double step = into > 1 ? double(frames - 1) / double(into - 1) : 0;
    for (std::int64_t i = 0; i < into; ++i) {
      const double at = double(i) * step;
      const auto left = std::min<std::int64_t>(std::int64_t(at), frames - 1);
      const std::int64_t right = std::min<std::int64_t>(left + 1, frames - 1);
      const double weight = at - double(left);
      for (std::uint16_t c = 0; c < channels; ++c) {
        const double value =
            samples[left * channels + c] * (1 - weight) + samples[right * channels + c] * weight;
        out->push_back(std::int16_t(std::lround(value)));
      }
    }
  }
  placed_ += into;
}

void AudioPlacement::FillTo(std::int64_t endUs, std::vector<std::int16_t>* out) {
  Flush(out);
  Silent(FrameAt(endUs) - placed_, out);
}
