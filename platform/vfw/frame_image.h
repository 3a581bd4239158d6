// A captured frame as a picture, through the decompressor.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vfw/vfw.h"

class QImage;

// `format` is the driver's format for the frame. False when the frame cannot be read.
bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image);
