// The desktop's sound input for one recording, captured on a thread of its own.
//
// It speaks the sound server's client protocol through libpulse's threaded main loop: the
// PulseAudio server and PipeWire's own PulseAudio server both answer it, so one client
// serves either desktop, and the loop gives the capture a thread that a busy GUI thread
// never holds up. Sound is taken as 16-bit PCM at the input's own rate and channel count
// (stereo for an input with more), each chunk stamped on CLOCK_MONOTONIC with the moment its
// first sample was captured, from the server's latency and timing reports rather than the
// moment the chunk reached this process.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_chunk.h"
#include "platform/vfw/capture_failure.h"

struct AudioInput {
  std::string name;        // the server's name for it, as SetInput takes it
  QString description;     // as the desktop shows it
  bool isDefault = false;  // the desktop's default input now
};

struct AudioSourceOptions {
  std::string input;             // empty: the desktop's default input, following it
  std::uint32_t chunkBytes = 0;  // bytes the server hands over at a time; 0 for its choice
  int connectTimeoutMs = 3000;   // how long the server may take to answer at all
};

// The inputs the server offers, monitors of outputs left out; empty, with `failure` filled
// in, when no server answers within `timeoutMs`.
std::vector<AudioInput> ListAudioInputs(CaptureFailure* failure = nullptr, int timeoutMs = 3000);

class AudioSource {
 public:
  // Connects and starts capturing; null, with `failure` saying why and what to do, when no
  // server answers in time, the input is missing, or the server refuses it.
  static std::unique_ptr<AudioSource> Open(const AudioSourceOptions& options,
                                           CaptureFailure* failure = nullptr);
  // Stops capturing and the thread with it.
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  PcmFormat Format() const { return format_; }
  // The input as the desktop names it.
  QString InputDescription() const { return description_; }

  // Moves the chunks captured since the last call to the end of `into`. Any thread.
  void Take(std::deque<AudioChunk>* into);
  // Waits until sound captured up to `monotonicUs` has arrived, the input is lost, or
  // `timeoutMs` passed; true when it arrived.
  bool WaitFor(std::int64_t monotonicUs, int timeoutMs);
  // Why the input stopped delivering (the server went away, the input was removed); empty
  // while it delivers.
  CaptureFailure Lost() const;
  // The peak of the newest chunk, 0 to 1.
  float Level() const { return level_.load(std::memory_order_relaxed); }

  struct Pulse;  // the server's objects, touched on the loop's thread or under its lock

 private:
  AudioSource() = default;
  void Deliver(AudioChunk chunk);
  void MarkLost(const QString& why);

  std::unique_ptr<Pulse> pulse_;
  PcmFormat format_;
  QString description_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<AudioChunk> chunks_;
  std::int64_t reachedUs_ = -1;  // the capture time just past the newest sample
  CaptureFailure lost_;
  std::atomic<float> level_{0};
};
