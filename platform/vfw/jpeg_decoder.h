// The one libjpeg-turbo decoder that frames are decoded with (the decompressor and the
// preview), made at first use and kept for the run. Frames are decoded on one thread, one at
// a time.
#pragma once

#include <turbojpeg.h>

// Null when libjpeg-turbo could not make one.
tjhandle FrameJpegDecoder();
