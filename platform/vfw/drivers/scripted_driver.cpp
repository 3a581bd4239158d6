/*
 * Plays the part of a capture device by following a DriverScript it shares with the test. Calls
 * read the script afresh and count themselves in it, so a test can change the answers between
 * calls and look at the counters even after the driver is gone. The driver itself owns only the
 * last frame, because the views it hands out point into it.
 */
#include "platform/vfw/drivers/scripted_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/dib.h"

std::vector<std::uint8_t> DriverScript::MakeFormat(int width, int height, int bitCount,
                                                   DWORD compression, int colors) {
  // A bit count of 0 is sized as if it were 24, and a negative height counts by its magnitude: 320
  // x 240 at 24 bits gives rows of 960 bytes and an image of 230400.
  return MakeFormatBlock(width, height, bitCount, compression,
                         DWORD(DibStride(width, bitCount ? bitCount : 24) * std::abs(height)),
                         colors);
}

ScriptedDriver::ScriptedDriver(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {
  // Written into the script itself, so the test sees the default the driver reports.
  if (script_->format.empty()) script_->format = DriverScript::MakeFormat(320, 240, 24);
}

ScriptedDriver::~ScriptedDriver() { ++script_->closed; }

bool ScriptedDriver::Open() {
  if (script_->refuseOpen) return false;
  ++script_->opened;
  return true;
}

bool ScriptedDriver::SetFormat(const BITMAPINFOHEADER& header) {
  script_->formatRequests.push_back(header);
  if (script_->acceptFormat && !script_->acceptFormat(header)) return false;
  // Only the header is stored, so no colour table is carried over from the format before.
  std::vector<std::uint8_t> format(sizeof header);
  std::memcpy(format.data(), &header, sizeof header);
  auto* stored = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
  if (stored->biSizeImage == 0) {
    stored->biSizeImage =
        DWORD(DibStride(header.biWidth, header.biBitCount ? header.biBitCount : 24) *
              std::abs(header.biHeight));
  }
  script_->format = std::move(format);
  return true;
}

std::size_t ScriptedDriver::MaxFrameBytes() const {
  std::size_t largest = 0;
  if (script_->format.size() >= sizeof(BITMAPINFOHEADER)) {
    largest = reinterpret_cast<const BITMAPINFOHEADER*>(script_->format.data())->biSizeImage;
  }
  // Scripted frames may be longer than the format's image size, and the last one can be repeated
  // after it has left the queue, so both count.
  for (const auto& frame : script_->frames) largest = std::max(largest, frame.size());
  return std::max(largest, last_.size());
}

FrameStatus ScriptedDriver::ReadFrame(FrameView* frame) {
  if (script_->lost) return FrameStatus::Lost;
  if (!script_->frames.empty()) {
    // Moved out of the queue before it is shown, so the view stays good until a later read
    // replaces `last_`.
    last_ = std::move(script_->frames.front());
    script_->frames.pop_front();
  } else if (last_.empty() && script_->repeatLast &&
             script_->format.size() >= sizeof(BITMAPINFOHEADER)) {
    // Nothing scripted: a grey frame of the current format.
    last_.assign(reinterpret_cast<const BITMAPINFOHEADER*>(script_->format.data())->biSizeImage,
                 0x80);
  } else if (!script_->repeatLast) {
    return FrameStatus::NotReady;
  }
  // With an empty queue and `repeatLast` set, an earlier frame is still in `last_` and goes out
  // again, counted as one more read.
  frame->data = last_.data();
  frame->bytes = last_.size();
  ++script_->framesRead;
  return FrameStatus::Ready;
}

bool ScriptedDriver::ShowDialog(DriverDialog, QWidget*) {
  if (!script_->hasDialogs) return false;
  ++script_->dialogsShown;
  return true;
}

#include "platform/testing.h"
#include "platform/vfw/driver_registry.h"

void platform_testing::InstallScriptedDriver(UINT index, std::shared_ptr<DriverScript> script,
                                             const char* name, const char* version) {
  InstallDriver(index, DriverEntry{name, version,
                                   [script] { return std::make_unique<ScriptedDriver>(script); }});
}
