// An application that includes ours first, then X11's headers, which define None, Bool,
// Status, BOOL and BYTE in its global scope.
#include <gtest/gtest.h>

#include <lumipic/Lumipic.h>
#include <lumipic/capture_messages.h>
#include <lumipic/lumipic_recorder.h>
#include <lumipic/lumipic_still_capture.h>
#include <QApplication>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <X11/Xutil.h>

static_assert(sizeof(BOOL) == 1, "X11's own BOOL");
// Our headers leave no macro behind.
#if defined(LUMIPIC_EXPORT) || defined(TRUE) || defined(FALSE)
#error a macro leaks out of the public headers
#endif
#ifdef LUMIPIC_PLATFORM_NAMES_GLOBAL
#error applications do not get the platform names in their global scope unasked
#endif

#include "public_header_checks.h"
