#include "platform/win32/gui_thread.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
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

// What this thread last found, and for which application: the answer is worked out again only
// when the application object changes, so the check at every frame is two loads and two
// compares. The thread's own copy needs no lock, and a worker never reads the GUI thread's.
struct Verdict {
  bool known = false;
  const QCoreApplication* app = nullptr;
  const QThread* appThread = nullptr;
  bool gui = false;
};
thread_local Verdict t_verdict;

// Entry points this thread was told about already.
thread_local std::bitset<std::size_t(GuiCall::Count)> t_warned;

// Without an application object, the main thread owns the platform. Qt has the application made
// there, so the answer does not change when it appears; and a worker that happens to call
// first (a library set up on a thread of its own) cannot take the platform away from the
// application that comes later, as "the first thread that calls" would let it.
bool IsMainThread() { return gettid() == getpid(); }

bool FirstWarning(GuiCall call) {
  const std::size_t index = std::size_t(call);
  if (t_warned.test(index)) return false;
  t_warned.set(index);
  return true;
}

}  // namespace

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  const QThread* appThread = app ? app->thread() : nullptr;
  Verdict& verdict = t_verdict;
  if (verdict.known && verdict.app == app && verdict.appThread == appThread) [[likely]] {
    return verdict.gui;
  }
  verdict.known = true;
  verdict.app = app;
  verdict.appThread = appThread;
  verdict.gui = app ? QThread::currentThread() == appThread : IsMainThread();
  return verdict.gui;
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
