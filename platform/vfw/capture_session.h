// Takes a driver's frames beside the GUI thread. The session's reader waits in poll() on the
// driver's descriptor and its own stop descriptor and takes each frame as it arrives; the
// forms the GUI thread will want of it are made through the pixel module, by the reader
// itself or, for motion JPEG, by a few decode workers that keep several frames in flight and
// hand them on in order. Finished frames go to a small mailbox whose descriptor wakes the GUI
// thread, which hands them over exactly as it hands over a frame it took itself.
//
// The reader touches only the driver and the pixel module; every driver call is made under
// the session's driver lock, on whichever thread. The driver's descriptor may as well be a
// foreign event loop's (a PipeWire loop): ServiceDescriptor then runs that loop's dispatch on
// the reader, and ReadFrame answers what it left.
#pragma once

#include <QSize>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pixels/frame.h"
#include "platform/vfw/capture_driver.h"

template <class Item>
class FrameWorkers;

// What the GUI thread will ask of the next frames.
struct FrameWants {
  bool rows = false;     // the decompressor's rows (a frame callback is installed)
  bool upright = false;  // the upright picture (the frame signal)
  bool preview = false;  // the preview, drawn at drawnAt (empty: at its own size)
  QSize drawnAt;
};

// A frame taken, its forms made; the frame holds the driver's buffer.
struct TakenFrame {
  std::shared_ptr<PixelFrame> frame;
  std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  std::size_t bufferBytes = 0;  // the driver's frame buffer size when it was taken
  std::int64_t capturedUs = 0;  // since the session's start (the VIDEOHDR's time)
  std::int64_t streamNs = 0;    // the same moment on the stream clock (stream_clock.h)
  // When the device captured it on the stream clock, in microseconds: the device's own stamp,
  // else the moment it was taken; -1 for a frame made elsewhere. The sound is placed by it.
  std::int64_t capturedMonotonicUs = -1;
  std::int64_t sequence = -1;  // the device's number for the frame; -1 when it does not count
  FrameWants wants;            // what it was made for
};

// Sees every frame on the session's side, in order, before the GUI thread does: what a
// recorder that must not block the GUI thread (or a second consumer such as a sound-synced
// writer) attaches to. Called on a session thread; it must return quickly and may keep the
// frame (its buffer stays held while it does).
class SessionFrameSink {
 public:
  virtual ~SessionFrameSink() = default;
  virtual void FrameMade(const TakenFrame& frame) = 0;
};

class CaptureSession {
 public:
  // Frames taken and not yet delivered, at most: a slower GUI thread loses the oldest.
  static constexpr std::size_t kInFlight = 3;
  // Decode workers a motion JPEG session uses when the machine has cores for them.
  static std::size_t DefaultDecoders();

  // `driver` is borrowed for the session's life; `startedNs` (stream clock) is the start the
  // frames' capture times count from, for drivers that do not stamp them. `decoders` workers
  // make motion JPEG frames (1: the reader makes every frame itself). Null, with the reason in
  // the log, when it cannot be made.
  static std::unique_ptr<CaptureSession> Make(CaptureDriver& driver, std::int64_t startedNs,
                                              std::size_t decoders = DefaultDecoders());
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Starts the reader (no-op when it runs); false when it cannot run.
  bool Start();
  // Stops the reader and waits for it and for every frame it began; those stay in the mailbox.
  void Stop();
  bool Running() const { return reader_.joinable(); }

  void SetWants(const FrameWants& wants);
  // Set before Start; borrowed while set.
  void SetSink(SessionFrameSink* sink);
  // Every driver call is made under it. Held, no frame is taken.
  std::mutex& DriverLock() { return driverLock_; }
  // The driver lock, once every frame taken before it is in the mailbox: what the GUI thread
  // takes itself under it comes after them.
  std::unique_lock<std::mutex> Settled();

  // Readable while a frame or the device's loss waits for the GUI thread.
  int ReadyDescriptor() const { return ready_; }
  // Takes the news off the ready descriptor.
  void ServiceReady();
  // True while a frame waits in the mailbox.
  bool Waiting();
  // Makes the ready descriptor readable again, for frames still waiting.
  void Remind() { Wake(); }
  // Drops the frames not yet delivered (they are of a format that changed); not counted.
  void Discard();
  // The oldest frame not yet delivered; false when none waits.
  bool Next(TakenFrame* taken);
  // True once the reader found the device lost (it then takes no more frames).
  bool Lost() const { return lost_.load(); }
  // Frames dropped because the GUI thread or the decoders had not kept up, since the start.
  std::uint64_t Dropped() const;
  // Frames taken from the driver since the start.
  std::uint64_t Taken() const { return taken_.load(); }
  std::size_t Decoders() const { return decoders_; }

 private:
  CaptureSession(CaptureDriver& driver, std::int64_t startedNs, std::size_t decoders, int stop,
                 int ready);
  void Run();
  void Take();
  void MakeForms(TakenFrame& taken);
  void Post(TakenFrame&& taken);
  // A frame taken that never reaches the mailbox.
  void LetGo(TakenFrame&& taken, bool dropped);
  void NoLongerMaking();
  void Wake();

  CaptureDriver& driver_;
  const std::int64_t startedNs_;
  const std::size_t decoders_;
  const int stop_;
  const int ready_;
  std::mutex driverLock_;
  std::thread reader_;
  SessionFrameSink* sink_ = nullptr;

  std::mutex wantsLock_;
  FrameWants wants_;

  // Reader only: the format of the frames, described when the driver's block changes.
  std::shared_ptr<const FrameFormat> format_;
  class Pool;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<FrameWorkers<TakenFrame>> workers_;  // made at the first motion JPEG frame

  // Frames taken and not yet in the mailbox (being made).
  std::mutex makingLock_;
  std::condition_variable made_;
  std::size_t making_ = 0;

  std::mutex mailLock_;
  std::array<TakenFrame, kInFlight> mail_;
  std::size_t mailFirst_ = 0, mailCount_ = 0;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> taken_{0};
};
