// The capture window's live picture: each frame converted once, straight into the picture,
// whose memory is kept from frame to frame. Motion JPEG is decoded at a reduced scale when the
// picture is drawn smaller than the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vfw/vfw.h"

class QImage;
class QSize;

// `format` is the driver's format for the frame; `drawnAt` the size the picture is stretched
// to, or an empty size when it is drawn at its own size. False, leaving `image` as it was,
// when the frame cannot be read.
bool FrameToPreview(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame,
                    const QSize& drawnAt, QImage* image);

// The scale libjpeg-turbo can decode a `width` x `height` picture at for drawing it at
// `drawnAt`: the smallest of 1/8 ... 1 that still covers it, as the scaled size.
QSize JpegPreviewSize(int width, int height, const QSize& drawnAt);
