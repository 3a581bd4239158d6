/*
 * Keeps one PipeWire connection open and tells the watching thread when a video source appears or
 * goes, or the session ends. The connection's callbacks run on its loop thread, where they keep
 * the set of known source ids and write to an eventfd; a QSocketNotifier on that descriptor then
 * runs Receive on the watching thread, which calls `changed`. WatchPipeWireSources does the steps
 * that can fail, connecting, the first Sync and making the eventfd, before it builds the watch.
 */
#include "platform/vfw/drivers/pipewire_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "platform/logging.h"
#include "platform/unique_fd.h"
#include "platform/vfw/drivers/pipewire_connection.h"
#include "platform/vfw/drivers/pipewire_sources.h"

namespace {

bool IsVideoSource(const PipeWireGlobal& global) {
  return global.type == PW_TYPE_INTERFACE_Node && global.Prop(PW_KEY_MEDIA_CLASS) == "Video/Source";
}

class PipeWireSourceWatch final : public DeviceWatch {
 public:
  PipeWireSourceWatch(std::unique_ptr<PipeWireConnection> connection, UniqueFd wake,
                      std::function<void()> changed)
      : connection_(std::move(connection)),
        wake_(std::move(wake)),
        changed_(std::move(changed)),
        notifier_(wake_.Get(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Receive(); });
    // One lock covers both the snapshot and the setting of the callbacks, so no source can slip in
    // between the two unnoticed.
    const PipeWireConnection::Lock locked(*connection_);
    // What is there already is no change; from here on the loop's thread tells of each.
    for (const auto& [id, global] : connection_->Globals()) {
      if (IsVideoSource(global)) sources_.insert(id);
    }
    connection_->OnAdded([this](const PipeWireGlobal& global) {
      if (!IsVideoSource(global)) return;
      sources_.insert(global.id);
      qCDebug(lcCamera) << "PipeWire source added:" << global.Prop(PW_KEY_NODE_NAME).c_str();
      Signal();
    });
    // A removal brings only an id, so the set is what tells a source from other objects: erasing
    // an id that was never inserted returns 0 and nothing is signalled. PW_ID_ANY stands for the
    // end of the whole session.
    connection_->OnRemoved([this](std::uint32_t id) {
      if (id == PW_ID_ANY) {
        qCInfo(lcCamera) << "the PipeWire session ended: its cameras are no longer watched";
        sources_.clear();
        Signal();
      } else if (sources_.erase(id)) {
        qCDebug(lcCamera) << "PipeWire source removed:" << id;
        Signal();
      }
    });
  }

  ~PipeWireSourceWatch() override {
    notifier_.setEnabled(false);
    {
      // The callbacks capture `this`, so they are emptied under the lock, when the loop's thread
      // cannot be inside one of them.
      const PipeWireConnection::Lock locked(*connection_);
      connection_->OnAdded({});
      connection_->OnRemoved({});
    }
    connection_.reset();  // its loop ends before the descriptor it wakes is closed
  }

 private:
  // On the loop's thread.
  void Signal() {
    const std::uint64_t one = 1;
    // An eventfd adds what is written to its counter. EAGAIN means the counter is full, so the
    // descriptor is readable already and no wake is lost.
    if (write(wake_.Get(), &one, sizeof one) < 0 && errno != EAGAIN) {
      qCDebug(lcCamera) << "the PipeWire watch cannot wake its thread:" << strerror(errno);
    }
  }

  // On the watching thread: every event waiting is told of once.
  void Receive() {
    std::uint64_t count = 0;
    // One read takes the whole counter and resets it: three changes before the event loop gets
    // here give a count of 3 and a single call.
    if (read(wake_.Get(), &count, sizeof count) < 0 || count == 0 || !changed_) return;
    // The call may destroy this watch: it runs on a copy, and nothing of the watch is touched
    // after it.
    const std::function<void()> changed = changed_;
    changed();
  }

  std::unique_ptr<PipeWireConnection> connection_;
  UniqueFd wake_;
  std::function<void()> changed_;
  // Declared after `wake_`, from which it is built, and so destroyed before that descriptor is
  // closed.
  QSocketNotifier notifier_;
  std::set<std::uint32_t> sources_;  // the loop's thread's, under the connection's lock
};

}  // namespace

std::unique_ptr<DeviceWatch> WatchPipeWireSources(std::shared_ptr<PipeWireRemote> remote,
                                                  std::function<void()> changed) {
  if (!remote) return nullptr;
  auto connection = std::make_unique<PipeWireConnection>(*remote, "lumipic");
  if (!connection->Connected()) {
    qCInfo(lcCamera).noquote() << "PipeWire cameras are not watched:" << connection->Failure();
    return nullptr;
  }
  {
    // Waits until the objects already there are known, so that the watch does not report them as
    // new. The lock ends with this block because the watch's constructor takes it again.
    const PipeWireConnection::Lock locked(*connection);
    if (!connection->Sync(kPipeWireListingMs)) {
      qCInfo(lcCamera) << "PipeWire cameras are not watched: the session did not answer within"
                       << kPipeWireListingMs << "ms";
      return nullptr;
    }
  }
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) {
    qCWarning(lcCamera) << "PipeWire cameras are not watched: no eventfd:" << strerror(errno);
    return nullptr;
  }
  return std::make_unique<PipeWireSourceWatch>(std::move(connection), std::move(wake),
                                               std::move(changed));
}
