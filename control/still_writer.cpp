/*
 * Queues still pictures for one worker thread and hands each result back through the event loop of
 * the thread that asked. Write starts the worker on first use and queues a picture; Run writes it
 * and queues the outcome, and an event counter then wakes Collect, which calls the callback. One
 * mutex guards both queues and the stop flag.
 */
#include "control/still_writer.h"

#include <pthread.h>
#include <sys/eventfd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/logging.h"

StillWriter::StillWriter(Done done) : done_(std::move(done)) {}

StillWriter::~StillWriter() {
  if (running_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    // Blocks until the queue is written out, since the worker uses this object's members to the
    // end.
    pthread_join(worker_, nullptr);
  }
  if (notifier_) {
    // Possibly inside its own activation: it goes once that has returned.
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
}

bool StillWriter::Started() {
  if (running_) return true;
  ready_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready_) {
    qCWarning(lcControl) << "still pictures cannot be written: no event counter:"
                         << std::strerror(errno);
    return false;
  }
  notifier_ = std::make_unique<QSocketNotifier>(ready_.Get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Collect(); });
  const int made = pthread_create(
      &worker_, nullptr,
      [](void* writer) -> void* {
        static_cast<StillWriter*>(writer)->Run();
        return nullptr;
      },
      this);
  if (made != 0) {
    qCWarning(lcControl) << "still pictures cannot be written: no thread:" << std::strerror(made);
    // The notifier goes before the descriptor it watches; with running_ still false, the next
    // Write tries again.
    notifier_.reset();
    ready_.Reset();
    return false;
  }
  running_ = true;
  return true;
}

bool StillWriter::Write(StillFile still) {
  if (!Started()) return false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(still));
  }
  wake_.notify_one();
  return true;
}

void StillWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, with nothing left to write
    StillFile still = std::move(pending_.front());
    pending_.pop_front();
    // Released while encoding, so Write need not wait for the disk.
    lock.unlock();
    // Braces evaluate left to right, so the picture is moved only after it was written.
    Outcome outcome{still.path, WriteStillFile(still), std::move(still.picture)};
    lock.lock();
    outcomes_.push_back(std::move(outcome));
    const std::uint64_t one = 1;
    if (::write(ready_.Get(), &one, sizeof one) < 0 && errno != EAGAIN) {
      qCWarning(lcControl) << "a still picture's outcome could not be told:"
                           << std::strerror(errno);
    }
  }
}

void StillWriter::Collect() {
  std::uint64_t count = 0;
  // Reading resets the counter: three outcomes may arrive as one count of 3. Reading before the
  // swap keeps a later outcome's wake-up from being lost.
  if (::read(ready_.Get(), &count, sizeof count) < 0) return;  // told already
  std::deque<Outcome> outcomes;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    outcomes.swap(outcomes_);
  }
  const std::weak_ptr<int> alive = alive_;
  const Done done = done_;  // the call may delete the writer, and its copy with it
  for (const Outcome& outcome : outcomes) {
    done(outcome.path, outcome.failure);
    if (alive.expired()) return;
  }
}
