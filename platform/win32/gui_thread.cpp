#include "platform/win32/gui_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <bitset>
#include <iterator>
#include <utility>

#include "platform/logging.h"

namespace {

struct CallName {
  const char* name;
  const QLoggingCategory& (*category)();
};

// Indexed by GuiCall.
constexpr CallName kCalls[] = {
    {"GlobalAlloc", lcGdi},
    {"GlobalLock", lcGdi},
    {"GlobalUnlock", lcGdi},
    {"GlobalFree", lcGdi},
    {"GlobalSize", lcGdi},
    {"a global block's bounds", lcGdi},
    {"SendMessageA", lcCapture},
    {"DestroyWindow", lcCapture},
    {"MoveWindow", lcCapture},
    {"IsWindow", lcCapture},
    {"WindowFromHandle", lcCapture},
    {"a window's handle", lcCapture},
    {"the release of a window's handle", lcCapture},
    {"a bitmap's handle", lcGdi},
    {"the release of a bitmap's handle", lcGdi},
    {"a device context's handle", lcGdi},
    {"the release of a device context's handle", lcGdi},
    {"SetDIBits", lcGdi},
    {"capCreateCaptureWindowA", lcCapture},
    {"capGetDriverDescriptionA", lcCapture},
    {"VideoForWindowsVersion", lcCapture},
    {"ICImageDecompress", lcDecompress},
};
static_assert(std::size(kCalls) == std::size_t(GuiCall::Count));

// The thread that owns the platform, and the application it was found for (null: none yet).
// Both are written by the owner only, owner first, and read by every call: a thread that reads
// them sees the old owner or the new one, and itself only if it is the owner.
constinit std::atomic<pthread_t> g_owner{};
static_assert(std::atomic<pthread_t>::is_always_lock_free);
// Stands for "no owner known": no application has this address.
constexpr const void* kNoOwner = &g_owner;
constinit std::atomic<const void*> g_ownerApp{kNoOwner};

// Entry points this thread was told about already.
thread_local std::bitset<std::size_t(GuiCall::Count)> t_warned;

// Without an application object, the main thread owns the platform. Applications are made
// there (Qt warns otherwise), so the owner does not change when the application appears; and a
// worker that happens to call first (a library set up on a thread of its own) cannot take the
// platform from the application that comes later, as "the first thread that calls" would.
bool IsMainThread() {
  static thread_local const bool main = gettid() == getpid();
  return main;
}

bool FirstWarning(GuiCall call) {
  const std::size_t index = std::size_t(call);
  if (t_warned.test(index)) return false;
  t_warned.set(index);
  return true;
}

// Any thread's first call, and every call of a thread that is not the owner.
[[gnu::noinline]] bool FindOwner(const QCoreApplication* app) {
  // Asked anew each time: a thread that owned an earlier application must not pass for the
  // owner of a later one made elsewhere (even at the same address).
  const bool gui = app ? QThread::currentThread() == app->thread() : IsMainThread();
  if (!gui) return false;
  if (app) {
    // When the application goes, so does what was found for it.
    QObject::connect(app, &QObject::destroyed, [app] {
      const void* expected = app;
      g_ownerApp.compare_exchange_strong(expected, kNoOwner, std::memory_order_release);
    });
  }
  g_owner.store(pthread_self(), std::memory_order_relaxed);
  g_ownerApp.store(app, std::memory_order_release);
  return true;
}

}  // namespace

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  // The owner's own calls, at every frame: two loads and a compare.
  if (app == g_ownerApp.load(std::memory_order_acquire) &&
      pthread_equal(pthread_self(), g_owner.load(std::memory_order_relaxed))) [[likely]] {
    return true;
  }
  return FindOwner(app);
}

bool RefuseOffGuiThread(GuiCall call) {
  if (FirstWarning(call)) {
    const CallName& what = kCalls[std::size_t(call)];
    qCWarning(what.category) << what.name << "refused: called on thread" << gettid()
                             << "while the platform's handles and windows belong to the GUI"
                                " thread (further such calls on this thread are refused"
                                " without a word)";
  }
  return false;
}

void ReleaseOnGuiThread(GuiCall call, std::function<void()> release) {
  if (OnGuiThread()) [[likely]] {
    release();
    return;
  }
  const CallName& what = kCalls[std::size_t(call)];
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    qCWarning(what.category) << what.name << "refused: made on thread" << gettid()
                             << "with no application whose thread could carry it out; the"
                                " handle stays entered";
    return;
  }
  if (FirstWarning(call)) {
    qCWarning(what.category) << what.name << "made on thread" << gettid()
                             << "is carried out on the GUI thread, which owns the handles";
  }
  QMetaObject::invokeMethod(app, std::move(release), Qt::QueuedConnection);
}
