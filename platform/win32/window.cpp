/*
 * Keeps the table that turns window handles into objects and carries out the calls made through
 * them. Each handle call checks its thread first, then looks the window up, so a stale handle ends
 * as a plain refusal. Messages run inside a DispatchScope, and a window destroyed during one loses
 * its handle at once but gets DestroyRequested only when the outermost scope ends.
 */
#include "platform/win32/window.h"

#include <QWidget>
#include <functional>
#include <utility>

#include "platform/capture_service.h"
#include "platform/win32/gui_thread.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/table_counts.h"

namespace {

// Holds plain pointers and owns no window; ReleaseHandle, also run by the destructor, takes the
// entries out.
HandleTable<WindowObject*>& Windows() {
  static HandleTable<WindowObject*> table;
  return table;
}

// The lookup itself, for entry points that checked their thread already.
WindowObject* FindWindow(HWND window) {
  // The pointer is copied out at once, since the slot is only valid until the next Add or Remove.
  WindowObject** found = Windows().Find(window);
  return found ? *found : nullptr;
}

}  // namespace

WindowObject::~WindowObject() { ReleaseHandle(); }

HWND WindowObject::Handle() {
  if (!GuiThreadOrRefuse(GuiCall::WindowHandle)) return 0;
  if (handle_ == 0) handle_ = Windows().Add(this);
  return handle_;
}

LRESULT WindowObject::WindowProc(UINT, WPARAM, LPARAM) { return 0; }

// Nothing is left to do here: DestroyWindow has released the handle before it calls this.
void WindowObject::DestroyRequested() {}

void WindowObject::ReleaseHandle() {
  if (handle_ == 0) return;
  // Also reached from the destructor, which cannot refuse: from another thread the entry is
  // removed on the GUI thread instead.
  ReleaseOnGuiThread(GuiCall::ReleaseWindowHandle,
                     [handle = handle_] { Windows().Remove(handle); });
  // Zero makes a second release do nothing and lets Handle() enter the window again under a new
  // number.
  handle_ = 0;
}

WindowObject::DispatchScope::DispatchScope(WindowObject& window)
    : window_(window), alive_(window.AliveToken()) {
  ++window_.dispatchDepth_;
}

WindowObject::DispatchScope::~DispatchScope() {
  // Deleted outright during the stretch (its parent widget went): nothing is left to finish.
  if (alive_.expired()) return;
  // Scopes nest: with a depth of 2 the inner end leaves 1 and the destruction waits for the outer
  // one.
  if (--window_.dispatchDepth_ == 0 && window_.destroyPending_) {
    window_.destroyPending_ = false;
    window_.DestroyRequested();  // may delete the window: touch nothing after this
  }
}

WindowObject* lumipic::platform::WindowFromHandle(HWND window) {
  if (!GuiThreadOrRefuse(GuiCall::WindowFromHandle)) return nullptr;
  return FindWindow(window);
}

LRESULT lumipic::platform::SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!GuiThreadOrRefuse(GuiCall::SendMessageA)) return 0;
  // The observer also hears of messages to dead handles. The lookup follows it, so a window
  // destroyed by the observer is not found.
  if (ServiceObserver* observer = CaptureService::Current().Observer()) {
    observer->MessageSent(window, message, wParam, lParam);
  }
  WindowObject* target = FindWindow(window);
  if (!target) return 0;
  // The answer is computed before the scope ends, so it survives a window deleted there.
  WindowObject::DispatchScope scope(*target);
  return target->WindowProc(message, wParam, lParam);
}

BOOL lumipic::platform::DestroyWindow(HWND window) {
  if (!GuiThreadOrRefuse(GuiCall::DestroyWindow)) return FALSE;
  WindowObject* target = FindWindow(window);
  if (!target) return FALSE;
  target->ReleaseHandle();
  if (target->dispatchDepth_ > 0) {
    target->destroyPending_ = true;
    target->DestroyDeferred();
  } else {
    target->DestroyRequested();
  }
  return TRUE;
}

BOOL lumipic::platform::MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
  if (!GuiThreadOrRefuse(GuiCall::MoveWindow)) return FALSE;
  WindowObject* target = FindWindow(window);
  QWidget* widget = target ? target->Widget() : nullptr;
  // A size of 0 is accepted; only negative ones are refused.
  if (!widget || width < 0 || height < 0) return FALSE;
  widget->setGeometry(x, y, width, height);
  if (repaint) widget->update();
  return TRUE;
}

BOOL lumipic::platform::IsWindow(HWND window) {
  if (!GuiThreadOrRefuse(GuiCall::IsWindow)) return FALSE;
  return FindWindow(window) ? TRUE : FALSE;
}

// Windows that never asked for a handle are not counted.
std::size_t LiveWindows() { return Windows().Size(); }
