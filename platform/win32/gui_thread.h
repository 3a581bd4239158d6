// The platform's handle tables, windows and driver list belong to the GUI thread: none of them
// is locked, and a frame's global block is taken, locked and freed there at every frame. Every
// entry point asks this first, and a call from any other thread is refused as a call with a
// handle that names nothing would be, before it reads or changes anything.
#pragma once

#include <functional>

// The entry points that are guarded, each named in its refusal.
enum class GuiCall : unsigned {
  GlobalAlloc,
  GlobalLock,
  GlobalUnlock,
  GlobalFree,
  GlobalSize,
  GlobalBytesFrom,
  SendMessageA,
  DestroyWindow,
  MoveWindow,
  IsWindow,
  WindowFromHandle,
  WindowHandle,
  ReleaseWindowHandle,
  RegisterBitmap,
  ReleaseBitmap,
  RegisterDeviceContext,
  ReleaseDeviceContext,
  SetDIBits,
  capCreateCaptureWindowA,
  capGetDriverDescriptionA,
  VideoForWindowsVersion,
  ICImageDecompress,
  Count
};

// True on the thread that owns the platform. That is the thread of the application object;
// while there is none (before it is made, after it is gone), the process's main thread. The
// owner's calls cost two atomic loads and a thread-id compare.
bool OnGuiThread();

// OnGuiThread(), and when it is false a warning that `call` was refused, given once per entry
// point and thread so that a worker calling at every frame does not flood the log.
inline bool GuiThreadOrRefuse(GuiCall call);

// For releases made from destructors, which cannot be refused without leaving their entry
// behind: on the GUI thread `release` runs now; from another thread it is queued to the GUI
// thread's event loop, so the table is still touched only there. Without an application to
// queue it to, it is refused (the entry stays, and the warning says so).
void ReleaseOnGuiThread(GuiCall call, std::function<void()> release);

// Out of line: the warning and the bookkeeping of what was said already.
bool RefuseOffGuiThread(GuiCall call);

inline bool GuiThreadOrRefuse(GuiCall call) {
  if (OnGuiThread()) [[likely]]
    return true;
  return RefuseOffGuiThread(call);
}
