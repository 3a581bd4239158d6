// Takes a driver's frames beside the GUI thread. A worker of the session waits in poll() on the
// driver's descriptor and its own stop descriptor, takes each frame as it arrives, makes the
// forms the GUI thread will want of it (through the pixel module) and puts the finished frame
// in a small mailbox whose descriptor wakes the GUI thread. The worker touches only the driver
// and the pixel module; every driver call is made under the session's lock, on whichever thread.
#pragma once

#include <QSize>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pixels/frame.h"
#include "platform/vfw/capture_driver.h"

// What the GUI thread will ask of the next frames.
struct FrameWants {
  bool rows = false;     // the decompressor's rows (a frame callback is installed)
  bool upright = false;  // the upright picture (the frame signal)
  bool preview = false;  // the preview, drawn at drawnAt (empty: at its own size)
  QSize drawnAt;
};

// A frame taken by the worker, its forms made; the frame holds the driver's buffer.
struct TakenFrame {
  std::shared_ptr<PixelFrame> frame;
  std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  std::size_t bufferBytes = 0;  // the driver's frame buffer size when it was taken
  std::int64_t capturedUs = 0;
};

class CaptureSession {
 public:
  // Frames taken and not yet delivered, at most: a slower GUI thread loses the oldest.
  static constexpr std::size_t kInFlight = 3;

  // `driver` is borrowed for the session's life; `startedNs` (CLOCK_MONOTONIC) stamps frames
  // the driver does not stamp. Null, with the reason in the log, when it cannot be made.
  static std::unique_ptr<CaptureSession> Make(CaptureDriver& driver, std::int64_t startedNs);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Starts the worker (no-op when it runs); false when it cannot run.
  bool Start();
  // Stops the worker and waits for it; frames already in the mailbox stay.
  void Stop();
  bool Running() const { return worker_.joinable(); }

  void SetWants(const FrameWants& wants);
  // Every driver call is made under it.
  std::mutex& DriverLock() { return driverLock_; }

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
  // True once the worker found the device lost (it then takes no more frames).
  bool Lost() const { return lost_.load(); }
  // Frames dropped because the GUI thread had not taken them, since the session began.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  CaptureSession(CaptureDriver& driver, std::int64_t startedNs, int stop, int ready);
  void Run();
  void Take();
  void Post(TakenFrame taken);
  void Wake();

  CaptureDriver& driver_;
  const std::int64_t startedNs_;
  const int stop_;
  const int ready_;
  std::mutex driverLock_;
  std::thread worker_;

  std::mutex wantsLock_;
  FrameWants wants_;

  // Worker only: the format of the frames, described when the driver's block changes.
  std::shared_ptr<const FrameFormat> format_;
  class Pool;
  std::shared_ptr<Pool> pool_;

  std::mutex mailLock_;
  std::array<TakenFrame, kInFlight> mail_;
  std::size_t mailFirst_ = 0, mailCount_ = 0;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> dropped_{0};
};
