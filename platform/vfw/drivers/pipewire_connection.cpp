#include "platform/vfw/drivers/pipewire_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/logging.h"
#include "platform/unique_fd.h"
#include "platform/vfw/drivers/pipewire_remote.h"

namespace {

class DefaultRemote : public PipeWireRemote {
 public:
  PipeWireRemoteChoice Choose() override { return {}; }
};

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The daemon's socket as PipeWire finds it for the default connection; empty where the
// environment names the remote some other way, which PipeWire then decides alone.
std::string DefaultSocketPath() {
  const char* named = std::getenv("PIPEWIRE_REMOTE");
  const std::string remote = named && *named ? named : "pipewire-0";
  if (remote.find_first_of("[,") != std::string::npos) return {};
  if (remote.front() == '/') return remote;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* folder = std::getenv(variable);
    if (folder && *folder) return std::string(folder) + "/" + remote;
  }
  return {};
}

// True when no daemon listens on the default socket. Asked before a PipeWire context is made:
// a context destroyed right after it was made can hang in PipeWire's own teardown (its data
// loop's thread may miss the stop while it is still starting), and with no daemon the
// connection would fail at once and the context go straight away.
bool NoDaemonListens() {
  const std::string path = DefaultSocketPath();
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return false;
  }
  return errno == ENOENT || errno == ECONNREFUSED;
}

// Waits, briefly, until the context's data loop runs on its own thread. Its stop is handed to
// that thread only once the thread has entered the loop; before, it is done in the caller,
// and a thread about to wait in the loop then misses it and is joined for ever.
void AwaitDataLoop(pw_context* context) {
  pw_data_loop* data = pw_context_get_data_loop(context);
  pw_loop* loop = data ? pw_data_loop_get_loop(data) : nullptr;
  if (!loop) return;
  for (int tries = 0; tries < 1000; ++tries) {
    bool onItsThread = false;
    pw_loop_invoke(
        loop,
        [](spa_loop*, bool async, std::uint32_t, const void*, std::size_t, void* user) {
          *static_cast<bool*>(user) = async;  // true when the loop's own thread ran it
          return 0;
        },
        0, nullptr, 0, true, &onItsThread);
    if (onItsThread) return;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  qCWarning(lcCamera) << "PipeWire's data loop did not start within a second";
}

}  // namespace

std::shared_ptr<PipeWireRemote> DefaultPipeWireRemote() {
  static const std::shared_ptr<PipeWireRemote> remote = std::make_shared<DefaultRemote>();
  return remote;
}

std::string PipeWireGlobal::Prop(const char* key) const {
  const auto found = props.find(key);
  return found == props.end() ? std::string() : found->second;
}

PipeWireConnection::PipeWireConnection(PipeWireRemote& remote, const char* name) {
  InitOnce();
  PipeWireRemoteChoice choice = remote.Choose();
  if (!choice.useDefault && !choice.descriptor) {
    failure_ = choice.failure.isEmpty() ? QString("There is no PipeWire connection to make.")
                                        : choice.failure;
    qCDebug(lcCamera).noquote() << failure_;
    return;
  }
  if (choice.useDefault && NoDaemonListens()) {
    failure_ = QString("No PipeWire daemon answers: nothing listens at %1.")
                   .arg(QString::fromStdString(DefaultSocketPath()));
    qCDebug(lcCamera).noquote() << failure_;
    return;
  }
  loop_ = pw_thread_loop_new("lumipic-pw", nullptr);
  if (!loop_) {
    failure_ = QString("PipeWire's loop cannot be made: %1.").arg(strerror(errno));
    return;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_APP_NAME, name, nullptr), 0);
  if (!context_ || pw_thread_loop_start(loop_) != 0) {
    failure_ = QString("PipeWire's loop cannot be started: %1.").arg(strerror(errno));
    return;
  }
  const Lock locked(*this);
  // Connecting to a socket that is not there fails at once: no daemon means no wait.
  // PipeWire takes ownership of the descriptor it is given, so it gets its own copy of one
  // handed over (the same connection); the choice closes the original.
  core_ = choice.useDefault
              ? pw_context_connect(context_, nullptr, 0)
              : pw_context_connect_fd(context_, fcntl(choice.descriptor.Get(), F_DUPFD_CLOEXEC, 3),
                                      nullptr, 0);
  if (!core_) {
    failure_ = QString("No PipeWire daemon answers: %1.").arg(strerror(errno));
    qCDebug(lcCamera).noquote() << failure_;
    return;
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &PipeWireConnection::CoreDone;
    events.error = &PipeWireConnection::CoreError;
    return events;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireConnection::Global;
    events.global_remove = &PipeWireConnection::GlobalRemove;
    return events;
  }();
  if (registry_) pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
}

PipeWireConnection::~PipeWireConnection() {
  if (loop_) pw_thread_loop_stop(loop_);
  // The loop's thread has ended: what is left is torn down here alone.
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
  }
  if (context_) {
    AwaitDataLoop(context_);
    pw_context_destroy(context_);
  }
  if (loop_) pw_thread_loop_destroy(loop_);
}

PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.loop_) {
  if (loop_) pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
  if (loop_) pw_thread_loop_unlock(loop_);
}

void PipeWireConnection::Wake() {
  if (loop_) pw_thread_loop_signal(loop_, false);
}

bool PipeWireConnection::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  if (!loop_) return done();
  const std::int64_t deadline = MonotonicNs() + std::int64_t(timeoutMs) * 1000000;
  while (!done()) {
    const std::int64_t left = deadline - MonotonicNs();
    if (left <= 0) return false;
    timespec until{};
    pw_thread_loop_get_time(loop_, &until, left);
    pw_thread_loop_timed_wait_full(loop_, &until);
  }
  return true;
}

bool PipeWireConnection::Sync(int timeoutMs) {
  if (!core_ || broken_) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq < 0) return false;
  syncSeq_ = seq;
  return WaitFor([this, seq] { return broken_ || doneSeq_ == seq; }, timeoutMs) && !broken_;
}

void PipeWireConnection::Global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                std::uint32_t, const spa_dict* props) {
  auto* self = static_cast<PipeWireConnection*>(data);
  PipeWireGlobal global;
  global.id = id;
  global.type = type ? type : "";
  if (props) {
    const spa_dict_item* item;
    spa_dict_for_each(item, props) {
      if (item->key && item->value) global.props[item->key] = item->value;
    }
  }
  const PipeWireGlobal& stored = self->globals_[id] = std::move(global);
  if (self->added_) self->added_(stored);
  self->Wake();
}

void PipeWireConnection::GlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<PipeWireConnection*>(data);
  self->globals_.erase(id);
  if (self->removed_) self->removed_(id);
  self->Wake();
}

void PipeWireConnection::CoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (id == PW_ID_CORE) self->doneSeq_ = seq;
  self->Wake();
}

void PipeWireConnection::CoreError(void* data, std::uint32_t id, int seq, int res,
                                   const char* message) {
  auto* self = static_cast<PipeWireConnection*>(data);
  qCDebug(lcCamera) << "PipeWire reports an error on object" << id << ":"
                    << (message ? message : "") << strerror(-res);
  if (id == PW_ID_CORE && res == -EPIPE) {
    self->broken_ = true;
    if (self->removed_) self->removed_(PW_ID_ANY);
  }
  self->Wake();
}
