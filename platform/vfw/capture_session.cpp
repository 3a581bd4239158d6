/*
 * Carries frames from a driver to the GUI thread by way of a reader thread. Run polls, Take reads
 * one frame and counts it in making_ before it lets the driver lock go, the forms are made on the
 * spot or by workers, and Post puts the frame in a ring of kInFlight slots and signals ready_.
 * Each counted frame must leave through Post or LetGo, as Settled waits for the count to reach
 * zero. Where both are held, driverLock_ is taken before makingLock_. A stop signal stays raised
 * until the next Start clears it.
 */
#include "platform/vfw/capture_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/logging.h"
#include "platform/pixels/formats.h"
#include "platform/vfw/frame_workers.h"
#include "platform/vfw/stream_clock.h"

namespace {

void Signal(int fd) {
  const std::uint64_t one = 1;
  // An eventfd refuses with EAGAIN only when its counter is full; it is readable then anyway, so
  // no wake-up is lost.
  if (write(fd, &one, sizeof one) != ssize_t(sizeof one) && errno != EAGAIN) {
    qCWarning(lcCapture) << "a capture session could not signal its descriptor:" << strerror(errno);
  }
}

void Drain(int fd) {
  std::uint64_t count = 0;
  // One read takes the whole count: after three signals the first read gets 3 and the second fails
  // with EAGAIN. The loop ends only because the descriptor does not block.
  while (read(fd, &count, sizeof count) == ssize_t(sizeof count)) {
  }
}

bool IsJpeg(const FrameFormat& format) {
  const PixelFormatEntry* entry = FindPixelFormat(format.Layout().compression);
  return entry && entry->packing == PixelPacking::Jpeg;
}

}  // namespace

// Frame objects reused once every holder let them go; given back under a lock, so that the
// thread that makes the next frame in one sees everything its last holder did.
class CaptureSession::Pool : public std::enable_shared_from_this<Pool> {
 public:
  std::shared_ptr<PixelFrame> Next() {
    PixelFrame* frame = nullptr;
    {
      const std::lock_guard<std::mutex> locked(lock_);
      if (!free_.empty()) {
        frame = free_.back().release();
        free_.pop_back();
      }
    }
    if (!frame) frame = new PixelFrame;
    // The deleter owns a share of the pool, so a frame the application lets go after the session's
    // end still finds a list to return to.
    return std::shared_ptr<PixelFrame>(frame, [pool = shared_from_this()](PixelFrame* given) {
      std::unique_ptr<PixelFrame> back(given);
      back->Release();  // the driver's buffer goes back now, not when the object is reused
      const std::lock_guard<std::mutex> locked(pool->lock_);
      constexpr std::size_t kKept = kInFlight + 3;
      // Past six spare objects the frame is deleted instead, by `back`, which was declared before
      // the lock and so goes after it is released.
      if (pool->free_.size() < kKept) pool->free_.push_back(std::move(back));
    });
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<PixelFrame>> free_;
};

std::size_t CaptureSession::DefaultDecoders() {
  // Beside the GUI thread and the reader; one decoder when there is no core to spare.
  const unsigned cores = std::thread::hardware_concurrency();
  // Eight cores give 6, cut to 4; three give 1. An unknown count, reported as 0, takes the
  // fallback instead of wrapping below zero.
  return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 4);
}

std::unique_ptr<CaptureSession> CaptureSession::Make(CaptureDriver& driver, std::int64_t startedNs,
                                                     std::size_t decoders) {
  if (driver.EventDescriptor() < 0) {
    qCDebug(lcCapture) << "no capture session: the driver has no descriptor";
    return nullptr;
  }
  const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0 || ready < 0) {
    qCWarning(lcCapture) << "no capture session: no descriptors:" << strerror(errno);
    if (stop >= 0) close(stop);
    if (ready >= 0) close(ready);
    return nullptr;
  }
  return std::unique_ptr<CaptureSession>(
      new CaptureSession(driver, startedNs, std::max<std::size_t>(decoders, 1), stop, ready));
}

CaptureSession::CaptureSession(CaptureDriver& driver, std::int64_t startedNs, std::size_t decoders,
                               int stop, int ready)
    : driver_(driver),
      startedNs_(startedNs),
      decoders_(decoders),
      stop_(stop),
      ready_(ready),
      pool_(std::make_shared<Pool>()) {}

CaptureSession::~CaptureSession() {
  Stop();
  // The workers' callbacks use the mailbox and ready_, so they go before either is torn down.
  workers_.reset();
  // Frames still in the mailbox go; those the application holds keep their buffers.
  Discard();
  close(stop_);
  close(ready_);
}

bool CaptureSession::Start() {
  if (reader_.joinable()) return true;
  if (lost_.load()) return false;
  // Run never reads stop_, so the last Stop's signal is still there; left in place, it would end
  // the new reader at its first poll.
  Drain(stop_);
  reader_ = std::thread([this] { Run(); });
  return true;
}

void CaptureSession::Stop() {
  if (!reader_.joinable()) return;
  Signal(stop_);
  reader_.join();
  // Frames begun are finished; those waiting for a decoder are let go.
  if (workers_) workers_->Flush();
}

void CaptureSession::SetWants(const FrameWants& wants) {
  const std::lock_guard<std::mutex> locked(wantsLock_);
  wants_ = wants;
}

void CaptureSession::SetSink(SessionFrameSink* sink) {
  const std::lock_guard<std::mutex> locked(driverLock_);
  sink_ = sink;
}

std::unique_lock<std::mutex> CaptureSession::Settled() {
  std::unique_lock<std::mutex> locked(driverLock_);
  std::unique_lock<std::mutex> making(makingLock_);
  // Take cannot raise the count while the driver lock is held, and Post and LetGo lower it without
  // that lock, so the wait can finish. Only the driver lock goes on to the caller.
  made_.wait(making, [this] { return making_ == 0; });
  return locked;
}

void CaptureSession::Run() {
  pollfd watched[2] = {{driver_.EventDescriptor(), POLLIN | POLLPRI, 0}, {stop_, POLLIN, 0}};
  while (!lost_.load()) {
    const int got = poll(watched, 2, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      qCWarning(lcCapture) << "a capture session stopped waiting for frames:" << strerror(errno);
      lost_.store(true);
      Wake();
      return;
    }
    // Checked first, so a stop wins over a frame that arrived in the same poll.
    if (watched[1].revents) return;
    if (watched[0].revents & POLLNVAL) {
      // The driver's descriptor was closed under it: nothing will ever arrive on it.
      qCWarning(lcCapture) << "a capture session's descriptor is no longer open";
      lost_.store(true);
      Wake();
      return;
    }
    // POLLERR and POLLHUP arrive unasked and lead here too: ReadFrame's answer decides whether the
    // device is lost.
    if (watched[0].revents) Take();
  }
}

void CaptureSession::Take() {
  TakenFrame taken;
  {
    const std::lock_guard<std::mutex> locked(wantsLock_);
    taken.wants = wants_;
  }
  FrameView view;
  std::shared_ptr<const FrameFormat> format;
  {
    // Held until the frame counts as being made: the GUI thread's Settled waits for it.
    const std::lock_guard<std::mutex> locked(driverLock_);
    driver_.ServiceDescriptor();
    const FrameStatus status = driver_.ReadFrame(&view);
    if (status == FrameStatus::Lost) {
      lost_.store(true);
      Wake();
      return;
    }
    if (status != FrameStatus::Ready) return;
    const std::vector<std::uint8_t>& block = driver_.Format();
    // A new description replaces the pointer, not the object, so frames still out keep the format
    // they were taken in.
    if (!format_ || !format_->DescribedFrom(block)) format_ = FrameFormat::Describe(block);
    format = format_;
    taken.bufferBytes = std::max(driver_.MaxFrameBytes(), view.bytes);
    const std::lock_guard<std::mutex> making(makingLock_);
    ++making_;
  }
  taken_.fetch_add(1);
  taken.streamNs = StreamClockNs();
  taken.data = view.data;
  taken.bytes = view.bytes;
  taken.sequence = view.sequence;
  // A stamp of 40 ms gives 40000; without one, a frame taken 2,500,000 ns after startedNs_ gives
  // 2500.
  taken.capturedUs =
      view.capturedMs >= 0 ? view.capturedMs * 1000 : (taken.streamNs - startedNs_) / 1000;
  taken.capturedMonotonicUs =
      view.capturedMonotonicUs >= 0 ? view.capturedMonotonicUs : taken.streamNs / 1000;
  taken.frame = pool_->Next();
  taken.frame->Reset(std::move(format), view.data, view.bytes, taken.wants.upright,
                     taken.wants.preview, taken.wants.drawnAt, std::move(view.hold));
  if (decoders_ > 1 && taken.frame->Format() && IsJpeg(*taken.frame->Format())) {
    if (!workers_) {
      workers_ = std::make_unique<FrameWorkers<TakenFrame>>(
          decoders_, decoders_, [this](TakenFrame& frame) { MakeForms(frame); },
          [this](TakenFrame&& frame) { Post(std::move(frame)); },
          [this](TakenFrame&& frame, bool dropped) { LetGo(std::move(frame), dropped); });
    }
    workers_->Submit(std::move(taken));
    return;
  }
  MakeForms(taken);
  Post(std::move(taken));
}

void CaptureSession::MakeForms(TakenFrame& taken) {
  // The forms asked for are made here, once; the GUI thread finds them made.
  PixelFrame& frame = *taken.frame;
  if (taken.wants.upright) frame.Upright();
  if (taken.wants.preview) frame.Preview();
  if (taken.wants.rows) frame.MakeDibRows();
}

void CaptureSession::LetGo(TakenFrame&& taken, bool dropped) {
  if (dropped) {
    dropped_.fetch_add(1);
    qCDebug(lcCapture) << "a capture session dropped a frame its decoders had no time for";
  }
  // Done before the count falls, so that whoever Settled lets through finds this frame already
  // released.
  taken = {};  // its buffer goes back to the driver
  NoLongerMaking();
}

void CaptureSession::NoLongerMaking() {
  {
    const std::lock_guard<std::mutex> making(makingLock_);
    if (making_ > 0) --making_;
  }
  made_.notify_all();
}

void CaptureSession::Post(TakenFrame&& taken) {
  if (SessionFrameSink* const sink = sink_) sink->FrameMade(taken);
  TakenFrame dropped;
  {
    const std::lock_guard<std::mutex> locked(mailLock_);
    if (mailCount_ == kInFlight) {
      dropped = std::move(mail_[mailFirst_]);
      mailFirst_ = (mailFirst_ + 1) % kInFlight;
      --mailCount_;
      dropped_.fetch_add(1);
    }
    // With mailFirst_ at 1 and three frames waiting, slot 1 is dropped, mailFirst_ becomes 2 and
    // the count 2, so the new frame lands in (2 + 2) % 3 = 1, the slot just emptied.
    mail_[(mailFirst_ + mailCount_) % kInFlight] = std::move(taken);
    ++mailCount_;
  }
  // Only once the frame is in the mailbox: counted down earlier, Settled could return before Next
  // can find it.
  NoLongerMaking();
  if (dropped.frame) {
    qCDebug(lcCapture) << "a capture session dropped a frame the GUI thread had not taken";
  }
  Wake();
}

void CaptureSession::Wake() { Signal(ready_); }

void CaptureSession::ServiceReady() { Drain(ready_); }

bool CaptureSession::Waiting() {
  const std::lock_guard<std::mutex> locked(mailLock_);
  return mailCount_ > 0;
}

std::uint64_t CaptureSession::Dropped() const { return dropped_.load(); }

void CaptureSession::Discard() {
  std::array<TakenFrame, kInFlight> gone;
  {
    const std::lock_guard<std::mutex> locked(mailLock_);
    // The frames move to `gone` and are released when it goes, outside the lock.
    gone.swap(mail_);
    mailFirst_ = mailCount_ = 0;
  }
}

bool CaptureSession::Next(TakenFrame* taken) {
  const std::lock_guard<std::mutex> locked(mailLock_);
  if (mailCount_ == 0) return false;
  *taken = std::move(mail_[mailFirst_]);
  mailFirst_ = (mailFirst_ + 1) % kInFlight;
  --mailCount_;
  return true;
}
