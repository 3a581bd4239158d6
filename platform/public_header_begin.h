// Opens every installed header (include it at the top, and public_header_end.h at the bottom;
// no include guard, on purpose). Applications often include X11 first, whose macros (Bool,
// Status, None, True, False, KeyPress ...) break Qt's headers and ours; they are set aside here
// and put back by public_header_end.h, so the application keeps them. LUMIPIC_EXPORT marks what
// the shared library exports; it too is gone again once the header ends.
#pragma push_macro("Bool")
#pragma push_macro("Status")
#pragma push_macro("None")
#pragma push_macro("True")
#pragma push_macro("False")
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#pragma push_macro("Success")
#pragma push_macro("Always")
#pragma push_macro("KeyPress")
#pragma push_macro("KeyRelease")
#pragma push_macro("FocusIn")
#pragma push_macro("FocusOut")
#pragma push_macro("FontChange")
#pragma push_macro("Expose")
#pragma push_macro("CursorShape")
#pragma push_macro("Unsorted")
#pragma push_macro("GrayScale")
#pragma push_macro("LUMIPIC_EXPORT")
#undef Bool
#undef Status
#undef None
#undef True
#undef False
#undef TRUE
#undef FALSE
#undef Success
#undef Always
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
#undef CursorShape
#undef Unsorted
#undef GrayScale
#undef LUMIPIC_EXPORT
#define LUMIPIC_EXPORT __attribute__((visibility("default")))
