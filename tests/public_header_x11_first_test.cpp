// An application that includes X11's headers before ours: it compiles, and X11's macros are
// still there for it afterwards.
#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <X11/Xutil.h>

#include <lumipic/Lumipic.h>
#include <lumipic/capture_messages.h>
#include <lumipic/lumipic_recorder.h>
#include <lumipic/lumipic_still_capture.h>

#if !defined(None) || !defined(Bool) || !defined(Status) || !defined(True) || !defined(False)
#error X11 macros are gone after including our headers
#endif
static_assert(None == 0L && True == 1);
// Our headers leave no macro behind.
#if defined(LUMIPIC_EXPORT) || defined(TRUE) || defined(FALSE)
#error a macro leaks out of the public headers
#endif
#ifdef LUMIPIC_PLATFORM_NAMES_GLOBAL
#error applications do not get the platform names in their global scope unasked
#endif

// The test's harness is Qt too, and Qt's own headers refuse X11's macros.
#undef Bool
#undef Status
#undef None
#undef True
#undef False
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
#undef CursorShape
#undef Unsorted
#undef GrayScale
#undef Success
#undef Always

#include "public_header_checks.h"
