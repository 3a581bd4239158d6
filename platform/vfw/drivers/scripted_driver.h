// A capture driver whose answers a test writes: its format, which formats it accepts, the
// frames it delivers, and faults on demand (refuse to open, lose the device, corrupt frames).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/vfw/capture_driver.h"

struct DriverScript {
  bool refuseOpen = false;
  // The format the driver reports; a 24-bit 320 x 240 one unless the test sets another.
  std::vector<std::uint8_t> format;
  // Decides whether a format request is taken; every request is recorded below.
  std::function<bool(const BITMAPINFOHEADER&)> acceptFormat;
  std::vector<BITMAPINFOHEADER> formatRequests;
  // Frames handed out one a tick, oldest first; when empty, `repeatLast` repeats the last
  // one, or a grey frame of the current format when none was scripted.
  std::deque<std::vector<std::uint8_t>> frames;
  bool repeatLast = true;
  bool lost = false;
  bool canOverlay = false;
  bool hasDialogs = false;
  int dialogsShown = 0;
  int opened = 0;
  int closed = 0;
  int framesRead = 0;

  static std::vector<std::uint8_t> MakeFormat(int width, int height, int bitCount,
                                              DWORD compression = BI_RGB, int colors = 0);
};

class ScriptedDriver : public CaptureDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<DriverScript> script);
  ~ScriptedDriver() override;

  bool Open() override;
  std::vector<std::uint8_t> Format() const override { return script_->format; }
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override;
  FrameStatus ReadFrame(FrameView* frame) override;
  bool CanOverlay() const override { return script_->canOverlay; }
  bool HasDialog(DriverDialog) const override { return script_->hasDialogs; }
  bool ShowDialog(DriverDialog, QWidget*) override;

 private:
  std::shared_ptr<DriverScript> script_;
  std::vector<std::uint8_t> last_;
};
