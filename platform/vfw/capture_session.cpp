#include "platform/vfw/capture_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/logging.h"

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Signal(int fd) {
  const std::uint64_t one = 1;
  if (write(fd, &one, sizeof one) != ssize_t(sizeof one) && errno != EAGAIN) {
    qCWarning(lcCapture) << "a capture session could not signal its descriptor:" << strerror(errno);
  }
}

void Drain(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) == ssize_t(sizeof count)) {
  }
}

}  // namespace

// Frame objects reused once every holder let them go; given back under a lock, so that the
// worker that makes the next frame in one sees everything its last holder did.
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
    return std::shared_ptr<PixelFrame>(frame, [pool = shared_from_this()](PixelFrame* given) {
      std::unique_ptr<PixelFrame> back(given);
      back->Release();  // the driver's buffer goes back now, not when the object is reused
      const std::lock_guard<std::mutex> locked(pool->lock_);
      constexpr std::size_t kKept = kInFlight + 3;
      if (pool->free_.size() < kKept) pool->free_.push_back(std::move(back));
    });
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<PixelFrame>> free_;
};

std::unique_ptr<CaptureSession> CaptureSession::Make(CaptureDriver& driver,
                                                     std::int64_t startedNs) {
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
  return std::unique_ptr<CaptureSession>(new CaptureSession(driver, startedNs, stop, ready));
}

CaptureSession::CaptureSession(CaptureDriver& driver, std::int64_t startedNs, int stop, int ready)
    : driver_(driver),
      startedNs_(startedNs),
      stop_(stop),
      ready_(ready),
      pool_(std::make_shared<Pool>()) {}

CaptureSession::~CaptureSession() {
  Stop();
  // Frames still in the mailbox go; those the application holds keep their buffers.
  for (TakenFrame& taken : mail_) taken = {};
  close(stop_);
  close(ready_);
}

bool CaptureSession::Start() {
  if (worker_.joinable()) return true;
  if (lost_.load()) return false;
  Drain(stop_);
  worker_ = std::thread([this] { Run(); });
  return true;
}

void CaptureSession::Stop() {
  if (!worker_.joinable()) return;
  Signal(stop_);
  worker_.join();
}

void CaptureSession::SetWants(const FrameWants& wants) {
  const std::lock_guard<std::mutex> locked(wantsLock_);
  wants_ = wants;
}

void CaptureSession::Run() {
  pollfd watched[2] = {{driver_.EventDescriptor(), POLLIN | POLLPRI, 0}, {stop_, POLLIN, 0}};
  while (!lost_.load()) {
    const int got = poll(watched, 2, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      qCWarning(lcCapture) << "a capture session stopped waiting for frames:" << strerror(errno);
      return;
    }
    if (watched[1].revents) return;
    if (watched[0].revents) Take();
  }
}

void CaptureSession::Take() {
  FrameWants wants;
  {
    const std::lock_guard<std::mutex> locked(wantsLock_);
    wants = wants_;
  }
  TakenFrame taken;
  FrameView view;
  // Held until the frame is in the mailbox: a frame the GUI thread takes itself meanwhile
  // (a grab) comes after every frame the worker took before it.
  const std::lock_guard<std::mutex> locked(driverLock_);
  {
    driver_.ServiceDescriptor();
    const FrameStatus status = driver_.ReadFrame(&view);
    if (status == FrameStatus::Lost) {
      lost_.store(true);
      Wake();
      return;
    }
    if (status != FrameStatus::Ready) return;
    const std::vector<std::uint8_t>& block = driver_.Format();
    if (!format_ || !format_->DescribedFrom(block)) format_ = FrameFormat::Describe(block);
    taken.bufferBytes = std::max(driver_.MaxFrameBytes(), view.bytes);
  }
  taken.data = view.data;
  taken.bytes = view.bytes;
  taken.capturedUs =
      view.capturedMs >= 0 ? view.capturedMs * 1000 : (MonotonicNs() - startedNs_) / 1000;
  taken.frame = pool_->Next();
  PixelFrame& frame = *taken.frame;
  frame.Reset(format_, view.data, view.bytes, wants.upright, wants.preview, wants.drawnAt,
              std::move(view.hold));
  // The forms asked for are made here, once; the GUI thread finds them made.
  if (wants.upright) frame.Upright();
  if (wants.preview) frame.Preview();
  if (wants.rows) frame.MakeDibRows();
  Post(std::move(taken));
}

void CaptureSession::Post(TakenFrame taken) {
  TakenFrame dropped;
  {
    const std::lock_guard<std::mutex> locked(mailLock_);
    if (mailCount_ == kInFlight) {
      dropped = std::move(mail_[mailFirst_]);
      mailFirst_ = (mailFirst_ + 1) % kInFlight;
      --mailCount_;
      dropped_.fetch_add(1);
    }
    mail_[(mailFirst_ + mailCount_) % kInFlight] = std::move(taken);
    ++mailCount_;
  }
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

void CaptureSession::Discard() {
  std::array<TakenFrame, kInFlight> gone;
  {
    const std::lock_guard<std::mutex> locked(mailLock_);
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
