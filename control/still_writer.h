// Writes still pictures on a thread of its own, one after the other in the order asked, and
// tells each outcome on the thread that made the writer, from its event loop. What crosses the
// threads goes through the writer's own lock and wake-up, never through the toolkit's queues.
#pragma once

#include <pthread.h>

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "control/still_file.h"
#include "platform/unique_fd.h"

class QSocketNotifier;

class StillWriter {
 public:
  // Told for each picture: where it went and, when it failed, why. It may delete the writer.
  using Done = std::function<void(const QString& path, const CaptureFailure& failure)>;

  explicit StillWriter(Done done);
  // Writes every picture already asked for, then stops; their outcomes are not told.
  ~StillWriter();
  StillWriter(const StillWriter&) = delete;
  StillWriter& operator=(const StillWriter&) = delete;

  // False, with the reason in the log, when the thread or its wake-up cannot be made.
  bool Write(StillFile still);

 private:
  struct Outcome {
    QString path;
    CaptureFailure failure;
    QImage picture;  // let go on the writer's own thread, as it was made there
  };

  bool Started();
  void Run();      // the worker
  void Collect();  // on the writer's own thread, when the worker says outcomes are ready

  Done done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<StillFile> pending_;
  std::deque<Outcome> outcomes_;
  bool stopping_ = false;
  UniqueFd ready_;  // an event counter the worker counts up for each outcome
  std::unique_ptr<QSocketNotifier> notifier_;
  pthread_t worker_{};
  bool running_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
