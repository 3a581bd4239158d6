// The one JPEG decoder that frames are decoded with: whole or at a reduced scale, into 24 or
// 32-bit rows going down or up. Each thread decodes with a decoder of its own, made at first
// use and kept for the thread's life.
#pragma once

#include <cstddef>
#include <cstdint>

class QSize;

enum class JpegRows { Bgr24, Bgrx32 };

struct JpegTarget {
  JpegRows rows = JpegRows::Bgr24;
  std::uint8_t* top = nullptr;  // where the picture's top row goes
  int stride = 0;               // bytes from one row to the next, written downwards
  bool bottomUp = false;        // rows written from the bottom of the memory up instead
  int width = 0;                // the decoded size: the picture's, or a size JpegScaledSize gave
  int height = 0;
};

// Decodes one frame that must be `width` x `height`. A frame with warnings (stray bytes before
// a marker, data cut short) is decoded whole, as cameras send such frames all the time; only
// an error refuses the frame, with the reason in the log.
bool DecodeJpeg(const std::uint8_t* bits, std::size_t bytes, int width, int height,
                const JpegTarget& target);

// The scale the decoder can decode a `width` x `height` picture at for drawing it at
// `drawnAt`: the smallest of 1/8 ... 1 that still covers it, as the scaled size.
QSize JpegScaledSize(int width, int height, const QSize& drawnAt);
