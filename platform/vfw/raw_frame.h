// A frame in the device's own format as a capture window hands it to whoever asked for such
// frames: the described format, the bytes, what keeps them, and the capture time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/pixels/frame.h"
#include "platform/vfw/capture_driver.h"

struct RawFrame {
  std::shared_ptr<const FrameFormat> format;
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  FrameHold hold;  // keeps `data`; a frame without one is not handed out
  std::int64_t capturedUs = 0;
  std::int64_t sequence = -1;
};
