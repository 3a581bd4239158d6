// One connection to a PipeWire daemon, served by a loop on a worker thread of its own: the
// daemon's events (objects coming and going, a stream's buffers) are handled there as they
// come. Whoever touches the connection's objects from another thread holds its lock; waits
// for the daemon are bounded.
#pragma once

#include <pipewire/pipewire.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class PipeWireRemote;

// An object of the daemon's, as its registry announced it.
struct PipeWireGlobal {
  std::uint32_t id = 0;
  std::string type;
  std::map<std::string, std::string> props;

  // The property's value, or empty.
  std::string Prop(const char* key) const;
};

class PipeWireConnection {
 public:
  // Connects through `remote`; Connected() says whether that worked, Failure() why not.
  // `name` is the application name the daemon shows for the connection.
  PipeWireConnection(PipeWireRemote& remote, const char* name);
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  bool Connected() const { return core_ != nullptr; }
  const QString& Failure() const { return failure_; }

  // Holds the loop's lock for a scope; the calls below expect it held.
  class Lock {
   public:
    explicit Lock(PipeWireConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  pw_thread_loop* Loop() const { return loop_; }
  pw_core* Core() const { return core_; }
  pw_registry* Registry() const { return registry_; }
  // Wakes whoever waits in WaitFor (from the loop's own thread).
  void Wake();
  // Waits until `done` answers true, at most `timeoutMs`; false on the deadline. The lock is
  // let go while waiting, so the loop runs.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs);
  // A round trip: true when every event the daemon sent before it has been handled.
  bool Sync(int timeoutMs);
  // True once the daemon hung up or reported the connection broken.
  bool Broken() const { return broken_; }

  // The objects the registry announced so far (all of them after a Sync).
  const std::map<std::uint32_t, PipeWireGlobal>& Globals() const { return globals_; }
  // Called on the loop's thread when an object goes away, and with PW_ID_ANY when the
  // connection broke.
  void OnRemoved(std::function<void(std::uint32_t)> removed) { removed_ = std::move(removed); }
  // Called on the loop's thread when the registry announces an object.
  void OnAdded(std::function<void(const PipeWireGlobal&)> added) { added_ = std::move(added); }

 private:
  static void Global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                     std::uint32_t version, const spa_dict* props);
  static void GlobalRemove(void* data, std::uint32_t id);
  static void CoreDone(void* data, std::uint32_t id, int seq);
  static void CoreError(void* data, std::uint32_t id, int seq, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  int syncSeq_ = -1;
  int doneSeq_ = -1;
  bool broken_ = false;
  QString failure_;
  std::map<std::uint32_t, PipeWireGlobal> globals_;
  std::function<void(std::uint32_t)> removed_;
  std::function<void(const PipeWireGlobal&)> added_;
};
