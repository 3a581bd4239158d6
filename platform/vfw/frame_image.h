// A captured frame as a picture, through the decompressor.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vfw/vfw.h"

class QImage;

// `format` is the driver's format for the frame. False when the frame cannot be read.
bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image);

// The frame as a picture the right way up at its own size, converted once: 24-bit RGB rows
// keep their bytes (QImage::Format_BGR888), every other format becomes 32-bit. `image`'s
// memory is reused when it has the right shape and nothing else shares it. False, leaving
// `image` as it was, when the frame cannot be read.
bool FrameToUprightImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame,
                         QImage* image);
