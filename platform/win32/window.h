// Windows: objects that own a handle in the window table and answer messages sent to it.
#pragma once

#include "../public_header_begin.h"

#include <memory>

#include "win_types.h"

class QWidget;

namespace lumipic::platform {

class LUMIPIC_EXPORT WindowObject {
 public:
  WindowObject() = default;
  WindowObject(const WindowObject&) = delete;
  WindowObject& operator=(const WindowObject&) = delete;
  virtual ~WindowObject();

  // The window's handle, entered in the window table on first use.
  HWND Handle();
  bool HandleAllocated() const { return handle_ != 0; }

  // Expires when this object is destroyed, whoever destroys it (DestroyWindow, or a parent
  // widget deleting its children). Code that calls out of a window keeps one to learn
  // afterwards whether the window still exists before touching it again.
  std::weak_ptr<const void> AliveToken() const { return alive_; }

  virtual QWidget* Widget() = 0;
  // Answers one message; unknown messages are answered with 0.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  // Marks a stretch in which the window runs its own code or a callback, so that a
  // DestroyWindow from inside it is carried out once the stretch ends.
  class DispatchScope {
   public:
    explicit DispatchScope(WindowObject& window);
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

   private:
    WindowObject& window_;
    std::weak_ptr<const void> alive_;
  };

 protected:
  // What DestroyWindow does once no dispatch is running. The default gives up the handle
  // and leaves the object alive, as a control that recreates its window on demand.
  virtual void DestroyRequested();
  // What DestroyWindow does at once when it is called from inside a dispatch; the rest
  // follows in DestroyRequested when the dispatch ends.
  virtual void DestroyDeferred() {}
  void ReleaseHandle();

 private:
  friend BOOL DestroyWindow(HWND window);
  HWND handle_ = 0;
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  int dispatchDepth_ = 0;
  bool destroyPending_ = false;
};

// 0 for a handle that names no window.
LUMIPIC_EXPORT LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LUMIPIC_EXPORT BOOL DestroyWindow(HWND window);
// Places the window at (x, y) inside its parent with this size; FALSE for an unknown handle.
LUMIPIC_EXPORT BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
LUMIPIC_EXPORT BOOL IsWindow(HWND window);
// The window behind a handle, or null.
LUMIPIC_EXPORT WindowObject* WindowFromHandle(HWND window);

}  // namespace lumipic::platform

#include "../public_header_end.h"
