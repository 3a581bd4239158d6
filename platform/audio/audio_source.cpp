/*
 * Records sound through libpulse's threaded loop and queues it as time-stamped chunks. Open
 * connects, looks up the input, picks a sample format and starts a record stream, under one
 * deadline; ListAudioInputs uses the same Connect and Complete steps just to list inputs. Once the
 * stream runs, the read callback stamps what arrives and passes it to Deliver, and Take moves the
 * queue to the consumer. The loop's lock covers the libpulse objects, while lock_ covers the
 * queue, the reached time and the loss reason. A failed connection or stream ends in MarkLost,
 * which also wakes WaitFor.
 */
#include "platform/audio/audio_source.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/logging.h"

namespace {

constexpr const char* kWhatToDo =
    "Start the desktop's sound server (PipeWire or PulseAudio), or turn CaptureAudio off to "
    "record without sound.";

// Logs the failure as it is made, so it leaves a trace even when the caller passed no place to
// store it.
CaptureFailure Unavailable(const QString& what) {
  qCWarning(lcAudio) << what;
  return {CaptureError::AudioUnavailable, what};
}

// Waits, with the loop's lock held, until `done` says so or the deadline passes; the loop's
// thread runs meanwhile. True when done.
template <class Done>
bool WaitUntil(pa_threaded_mainloop* loop, std::chrono::steady_clock::time_point deadline,
               Done&& done) {
  // The condition is tested before the deadline, so something already finished counts as done even
  // when the time is used up.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The callbacks run with the loop's lock held, so without letting go of it here the awaited
    // state could not change. It is taken again before the next test, and the caller still holds
    // it on either result.
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

// Success and failure both end a wait, so whoever waits on this must still check for the ready
// state afterwards.
bool Final(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool Final(pa_stream_state_t state) {
  return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

QString ClientName() {
  const QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("Video capture") : name;
}

}  // namespace

// The server's objects. The loop's thread runs every callback below; other threads touch the
// objects only with the loop's lock held, or once the loop has stopped.
struct AudioSource::Pulse {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  AudioSource* owner = nullptr;  // null while listing
  std::string input;
  // Set once the loop's thread has started, so that the destructor stops a loop only if it was
  // started.
  bool running = false;
  std::vector<AudioChunk> untimed;  // captured before the first timing report

  ~Pulse() {
    // With the loop stopped no callback runs any more, and the rest is freed on this thread.
    if (loop && running) pa_threaded_mainloop_stop(loop);
    // Callbacks are removed before disconnecting, so that the state changes a deliberate
    // disconnect causes are not reported as a lost input. The stream goes before its context and
    // the context before the loop, as each depends on the next.
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  QString Error() const {
    return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN));
  }

  // Connects within the deadline; the loop runs and its lock is held on success.
  CaptureFailure Connect(std::chrono::steady_clock::time_point deadline) {
    loop = pa_threaded_mainloop_new();
    if (!loop) return Unavailable("The sound server's client could not be started.");
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), ClientName().toUtf8().constData());
    if (!context) return Unavailable("The sound server's client could not be started.");
    pa_context_set_state_callback(
        context,
        [](pa_context* c, void* user) {
          auto* pulse = static_cast<Pulse*>(user);
          const pa_context_state_t state = pa_context_get_state(c);
          // The owner is set only after Connect has succeeded, so a failure while connecting goes
          // back as Connect's result and not through MarkLost.
          if (pulse->owner && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
            pulse->owner->MarkLost(
                QString("The connection to the sound server was lost (%1).").arg(pulse->Error()));
          }
          pa_threaded_mainloop_signal(pulse->loop, 0);
        },
        this);
    // Never starts a server of its own: the desktop's is used, or none.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Unavailable(QString("No sound server answers (%1). %2").arg(Error(), kWhatToDo));
    }
    if (pa_threaded_mainloop_start(loop) < 0) {
      return Unavailable("The sound server's client thread could not be started.");
    }
    // The thread runs from here on, so the context may be touched only under the lock taken next.
    running = true;
    pa_threaded_mainloop_lock(loop);
    const bool answered =
        WaitUntil(loop, deadline, [&] { return Final(pa_context_get_state(context)); });
    if (!answered) {
      // The failing paths give the lock back, because the caller then destroys this object and
      // pa_threaded_mainloop_stop must not be called with the lock held.
      pa_threaded_mainloop_unlock(loop);
      return Unavailable(QString("The sound server did not answer in time. %1").arg(kWhatToDo));
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      // The error text is read before unlocking, while the loop's thread cannot change the
      // context's last error.
      const QString why = Error();
      pa_threaded_mainloop_unlock(loop);
      return Unavailable(QString("No sound server answers (%1). %2").arg(why, kWhatToDo));
    }
    return {};
  }

  // Runs `operation` to its end within the deadline, with the loop's lock held.
  bool Complete(pa_operation* operation, std::chrono::steady_clock::time_point deadline) {
    // libpulse returns no operation when a request could not even be issued.
    if (!operation) return false;
    const bool done = WaitUntil(
        loop, deadline, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // A cancelled operation no longer calls its callback. That matters because the callbacks write
    // through a pointer to a local of the caller, which may be gone soon after the timeout.
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }
};

std::vector<AudioInput> ListAudioInputs(CaptureFailure* failure, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  AudioSource::Pulse pulse;
  if (CaptureFailure why = pulse.Connect(deadline)) {
    if (failure) *failure = why;
    return {};
  }
  // Filled in by the callbacks on the loop's thread. Reading it here is sound because Complete has
  // ended or cancelled each request before it returns.
  struct Listing {
    std::string defaultName;
    std::vector<AudioInput> inputs;
  } listing;
  pa_operation* server = pa_context_get_server_info(
      pulse.context,
      [](pa_context*, const pa_server_info* info, void* user) {
        if (info && info->default_source_name) {
          static_cast<Listing*>(user)->defaultName = info->default_source_name;
        }
      },
      &listing);
  const bool haveServer = pulse.Complete(server, deadline);
  pa_operation* sources = pa_context_get_source_info_list(
      pulse.context,
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        // Monitors play back what an output plays; they are not inputs.
        if (eol || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
        AudioInput input;
        input.name = info->name ? info->name : "";
        input.description = QString::fromUtf8(info->description ? info->description : info->name);
        static_cast<Listing*>(user)->inputs.push_back(std::move(input));
      },
      &listing);
  const bool haveSources = pulse.Complete(sources, deadline);
  // Must come before any return below, since the destructor of `pulse` stops the loop.
  pa_threaded_mainloop_unlock(pulse.loop);
  if (!haveServer || !haveSources) {
    if (failure) *failure = Unavailable("The sound server did not list its inputs in time.");
    return {};
  }
  // Done once both replies are in, as the default is known only by its name, from the first reply.
  for (AudioInput& input : listing.inputs) input.isDefault = input.name == listing.defaultName;
  if (failure) *failure = {};
  return listing.inputs;
}

std::unique_ptr<AudioSource> AudioSource::Open(const AudioSourceOptions& options,
                                               CaptureFailure* failure) {
  // One deadline spans connecting, looking up the input and starting the stream: with 3000 ms, a
  // connection that takes 2000 leaves 1000 for the rest.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
  std::unique_ptr<AudioSource> source(new AudioSource);
  source->pulse_ = std::make_unique<Pulse>();
  Pulse& pulse = *source->pulse_;
  // Returning null destroys `source` and with it the loop, so the lock must be released before
  // each return through here.
  auto refuse = [&](const CaptureFailure& why) -> std::unique_ptr<AudioSource> {
    if (failure) *failure = why;
    return nullptr;
  };
  if (CaptureFailure why = pulse.Connect(deadline)) return refuse(why);
  // From here on the loop's lock is held until the stream runs.
  struct Found {
    bool found = false;
    pa_sample_spec sampleFormat{};
    std::string name;
    QString description;
  } found;
  // The server resolves this special name to its current default input. It serves only for the
  // lookup; the stream is later connected without a name.
  const std::string asked = options.input.empty() ? "@DEFAULT_SOURCE@" : options.input;
  pa_operation* info = pa_context_get_source_info_by_name(
      pulse.context, asked.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* user) {
        // The list ends with a call that has eol set and no input, and an unknown name brings only
        // such a call, so `found` then stays false.
        if (eol || !i) return;
        auto* f = static_cast<Found*>(user);
        f->found = true;
        f->sampleFormat = i->sample_spec;
        f->name = i->name ? i->name : "";
        f->description = QString::fromUtf8(i->description ? i->description : i->name);
      },
      &found);
  const bool answered = pulse.Complete(info, deadline);
  if (!answered || !found.found) {
    pa_threaded_mainloop_unlock(pulse.loop);
    if (!answered)
      return refuse(Unavailable("The sound server did not describe its input in time."));
    return refuse(Unavailable(
        options.input.empty()
            ? QString("The sound server has no input to record from. Connect a microphone or "
                      "choose an input, or turn CaptureAudio off to record without sound.")
            : QString("The sound input \"%1\" does not exist. Choose one of the inputs listed, "
                      "or turn CaptureAudio off to record without sound.")
                  .arg(QString::fromStdString(options.input))));
  }
  // 16-bit at the input's own rate; more than two channels are mixed down to stereo.
  pa_sample_spec sampleFormat{};
  sampleFormat.format = PA_SAMPLE_S16LE;
  // A rate outside 8000 to 192000 Hz is replaced and the server resamples: 44100 is kept, 384000
  // becomes 48000.
  sampleFormat.rate = found.sampleFormat.rate >= 8000 && found.sampleFormat.rate <= 192000
                          ? found.sampleFormat.rate
                          : 48000;
  sampleFormat.channels = found.sampleFormat.channels == 1 ? 1 : 2;
  source->format_ = {sampleFormat.rate, std::uint16_t(sampleFormat.channels)};
  source->description_ = found.description;
  pulse.input = found.name;
  // Set after format_ and description_, which the callbacks read through the owner, and before the
  // stream is connected, since they may run as soon as a wait releases the lock.
  pulse.owner = source.get();
  pulse.stream = pa_stream_new(pulse.context, "Recording", &sampleFormat, nullptr);
  if (!pulse.stream) {
    const QString why = pulse.Error();
    pa_threaded_mainloop_unlock(pulse.loop);
    return refuse(Unavailable(QString("The sound input cannot be opened (%1).").arg(why)));
  }
  pa_stream_set_state_callback(
      pulse.stream,
      [](pa_stream* s, void* user) {
        auto* p = static_cast<Pulse*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
          p->owner->MarkLost(QString("The sound input \"%1\" stopped delivering (%2).")
                                 .arg(p->owner->description_, p->Error()));
        }
        pa_threaded_mainloop_signal(p->loop, 0);
      },
      &pulse);
  pa_stream_set_read_callback(
      pulse.stream,
      [](pa_stream* s, std::size_t, void* user) {
        auto* p = static_cast<Pulse*>(user);
        AudioSource& owner = *p->owner;
        const std::uint32_t frameBytes = owner.format_.FrameBytes();
        while (pa_stream_readable_size(s) > 0) {
          const void* data = nullptr;
          std::size_t bytes = 0;
          // Zero bytes means the queue is empty, and then nothing may be dropped. A hole has a
          // size but no data, and goes on to the drop below.
          if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
          // The first sample's capture time: now, less how long ago the server says it was
          // captured (its own latency and what waits in the queue before it).
          const std::int64_t now = MonotonicMicroseconds();
          pa_usec_t latency = 0;
          int negative = 0;
          // Asked for before the drop, while this fragment is still the first in the queue. It
          // fails until a timing report has come.
          const bool timed = pa_stream_get_latency(s, &latency, &negative) == 0;
          // With now at 5000000 and a latency of 30000, the stamp is 4970000; a negative latency
          // puts it at 5030000.
          const std::int64_t capturedUs =
              negative ? now + std::int64_t(latency) : now - std::int64_t(latency);
          if (!data) {
            // A hole: the stamps of what follows show it as a gap; what came before it can no
            // longer be stamped from them.
            p->untimed.clear();
          } else {
            AudioChunk chunk;
            chunk.capturedUs = capturedUs;
            const std::size_t samples = bytes / frameBytes * owner.format_.channels;
            chunk.samples.resize(samples);
            std::memcpy(chunk.samples.data(), data, samples * sizeof(std::int16_t));
            if (!timed) {
              // Before the server's first timing report: stamped from the first chunk that
              // has one, which follows these without a gap.
              p->untimed.push_back(std::move(chunk));
            } else {
              // Walks back from the newest waiting chunk, adding up frames. At 48000 Hz, with two
              // chunks of 960 frames waiting and this one stamped 1000000, they get 980000 and
              // 960000. Dividing the running total keeps rounding errors from adding up.
              std::int64_t before = 0;
              for (auto it = p->untimed.rbegin(); it != p->untimed.rend(); ++it) {
                before += std::int64_t(it->samples.size() / owner.format_.channels);
                it->capturedUs = capturedUs - before * 1000000 / owner.format_.rate;
              }
              // The older chunks go first, so that the queue stays in capture order and reachedUs_
              // does not step back.
              for (AudioChunk& early : p->untimed) owner.Deliver(std::move(early));
              p->untimed.clear();
              owner.Deliver(std::move(chunk));
            }
          }
          // Each successful peek needs its drop, holes included, or the next peek would return the
          // same fragment.
          pa_stream_drop(s);
        }
      },
      &pulse);
  pa_buffer_attr attributes{};
  attributes.maxlength = std::uint32_t(-1);
  // These three concern playback only; -1 leaves a value to the server.
  attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
  // The size handed over at a time, between 10 and 200 ms of sound; 20 ms unless asked.
  const std::uint32_t perSecond = sampleFormat.rate * source->format_.FrameBytes();
  const std::uint32_t asked_bytes = options.chunkBytes ? options.chunkBytes : perSecond / 50;
  // The division and multiplication round down to whole frames. At 48000 Hz with 4-byte frames the
  // limits are 1920 and 38400 bytes and the default is 3840; a request for 5001 becomes 5000.
  attributes.fragsize = std::clamp(asked_bytes, perSecond / 100, perSecond / 5) /
                        source->format_.FrameBytes() * source->format_.FrameBytes();
  // The automatic updates supply the timing reports that pa_stream_get_latency needs,
  // interpolation estimates between them, and ADJUST_LATENCY lets the server fit the device's
  // latency to the fragment size.
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                 PA_STREAM_AUTO_TIMING_UPDATE);
  // A chosen input is kept; the default one follows the desktop's default.
  if (!options.input.empty()) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(pulse.stream, options.input.empty() ? nullptr : found.name.c_str(),
                               &attributes, flags) < 0) {
    const QString why = pulse.Error();
    pa_threaded_mainloop_unlock(pulse.loop);
    return refuse(Unavailable(QString("The sound input cannot be opened (%1).").arg(why)));
  }
  const bool ready =
      WaitUntil(pulse.loop, deadline, [&] { return Final(pa_stream_get_state(pulse.stream)); });
  // The state and the error text are both taken under the lock, then used after it is released.
  const bool running = ready && pa_stream_get_state(pulse.stream) == PA_STREAM_READY;
  const QString why = pulse.Error();
  pa_threaded_mainloop_unlock(pulse.loop);
  if (!running) {
    return refuse(Unavailable(
        ready ? QString("The sound server refused the input \"%1\" (%2). Allow this program to "
                        "record sound, or turn CaptureAudio off to record without sound.")
                    .arg(found.description, why)
              : QString("The sound input \"%1\" did not start in time.").arg(found.description)));
  }
  qCDebug(lcAudio) << "recording sound from" << found.description << source->format_.rate << "Hz"
                   << source->format_.channels << "channels";
  if (failure) *failure = {};
  return source;
}

AudioSource::~AudioSource() = default;

void AudioSource::Deliver(AudioChunk chunk) {
  int peak = 0;
  // Widened to int first, because the magnitude of -32768 does not fit 16 bits; that sample gives
  // a level of exactly 1.
  for (const std::int16_t sample : chunk.samples) peak = std::max(peak, std::abs(int(sample)));
  level_.store(float(peak) / 32768.0f, std::memory_order_relaxed);
  const std::int64_t frames = std::int64_t(chunk.samples.size() / format_.channels);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The end of the chunk, not its start: 960 frames at 48000 Hz stamped 1000000 reach 1020000.
    // Computed before the chunk is moved away.
    reachedUs_ = chunk.capturedUs + frames * 1000000 / format_.rate;
    chunks_.push_back(std::move(chunk));
  }
  arrived_.notify_all();
}

void AudioSource::MarkLost(const QString& why) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The first reason is kept, as a broken connection can fail the stream too and would report
    // twice.
    if (lost_) return;
    lost_ = {CaptureError::AudioUnavailable, why};
  }
  // No further chunk will come to lower the level, so it is reset here. Chunks already queued can
  // still be taken.
  level_.store(0, std::memory_order_relaxed);
  qCWarning(lcAudio) << why;
  arrived_.notify_all();
}

// Never waits for sound; with nothing queued, `into` is left as it was. reachedUs_ is untouched,
// so WaitFor still answers for sound already taken.
void AudioSource::Take(std::deque<AudioChunk>* into) {
  std::lock_guard<std::mutex> hold(lock_);
  while (!chunks_.empty()) {
    into->push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
}

bool AudioSource::WaitFor(std::int64_t monotonicUs, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  // A loss ends the wait early, but the result depends on the reached time alone: sound that
  // arrived before the loss still gives true. reachedUs_ starts at -1, so no time from 0 up counts
  // as reached before the first chunk.
  return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    return reachedUs_ >= monotonicUs || bool(lost_);
  }) && reachedUs_ >= monotonicUs;
}

CaptureFailure AudioSource::Lost() const {
  // The reason is copied out under the lock, since MarkLost may write it on the loop's thread.
  std::lock_guard<std::mutex> hold(lock_);
  return lost_;
}
