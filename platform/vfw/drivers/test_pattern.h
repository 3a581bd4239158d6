// The built-in test pattern: a capture device that needs no hardware. Its frames are colour
// bars that move four pixels a frame, with the frame number stamped into the top-left corner
// as sixteen black or white cells, so every frame can be told from the next. Like a camera it
// runs on a clock of its own (a timer descriptor at its frame interval) that wakes its capture
// window, and stamps each frame with the clock's tick it was made for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QElapsedTimer>

#include "platform/vfw/capture_driver.h"

inline constexpr const char* kTestPatternName = "Lumipic test pattern";
inline constexpr const char* kTestPatternVersion = "1.0";

constexpr int kTestPatternMinSide = 16;
constexpr int kTestPatternMaxWidth = 4096;
constexpr int kTestPatternMaxHeight = 2160;

// What the test pattern shows, as its source and display dialogs set it.
struct TestPatternOptions {
  bool greySteps = false;  // grey steps instead of colour bars
  int motion = 4;          // pixels the picture moves each frame, 0 to 32
  bool caption = false;    // the frame number and capture time written into the picture
};

// The colour (0xRRGGBB) of pixel (x, y), counted from the top-left, of frame `frame`, as the
// pattern is drawn before any caption.
std::uint32_t TestPatternColor(std::uint32_t frame, int x, int y, int width, int height,
                               const TestPatternOptions& options = {});

// Frame `frame` as top-down 0xffRRGGBB pixels, `width` per row.
void RenderTestPattern(std::uint32_t frame, int width, int height, std::uint32_t* pixels,
                       const TestPatternOptions& options = {});

// The format the test pattern describes itself with for a size, bit count and compression:
// header and colour table, as a capture window reports it. Empty when it is not served.
std::vector<std::uint8_t> TestPatternFormat(int width, int height, int bitCount, DWORD compression);

// The formats the test pattern lists, in the devices' own codes: its pixel formats at the common
// sizes it serves, each at the common rates. It serves more (any even size in its bounds, any
// rate up to a thousand frames a second); SetDeviceFormat takes those too.
std::vector<DeviceFormat> TestPatternFormats();

class TestPatternDriver : public CaptureDriver {
 public:
  TestPatternDriver();
  ~TestPatternDriver() override;

  bool Open() override;
  const std::vector<std::uint8_t>& Format() const override;
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override;
  bool SetFrameInterval(std::uint32_t microseconds) override;
  std::vector<DeviceFormat> DeviceFormats() const override { return TestPatternFormats(); }
  bool SetDeviceFormat(const DeviceFormat& format) override;
  CaptureFailure LastFailure() const override { return failure_; }
  double FrameIntervalInUse() const override { return intervalUs_; }
  FrameStatus ReadFrame(FrameView* frame) override;
  int EventDescriptor() const override { return clock_; }
  void ServiceDescriptor() override;
  bool ReadableBesideGuiThread() const override { return true; }
  bool CanOverlay() const override { return true; }
  void DrawOverlay(QPainter& painter, const QRect& target, bool scaled) override;
  bool HasDialog(DriverDialog) const override { return true; }
  bool ShowDialog(DriverDialog dialog, QWidget* parent) override;

  const TestPatternOptions& Options() const { return options_; }

  // The number the next frame will carry.
  std::uint32_t NextFrame() const { return frame_; }

 private:
  bool Encode(std::uint8_t* buffer, std::size_t capacity, std::size_t* bytesUsed);

  // The frames handed over, each kept for as long as somebody holds it.
  FrameBufferRing encoded_;

  std::vector<std::uint8_t> format_;
  std::vector<std::uint32_t> pixels_;
  void Render();

  TestPatternOptions options_;
  CaptureFailure failure_;
  std::uint32_t frame_ = 0;
  QElapsedTimer sinceOpen_;
  // The frame clock: a timer descriptor that expires every intervalUs_ from its start.
  void StartClock();
  int clock_ = -1;
  std::uint32_t intervalUs_ = 66667;
  std::int64_t openedNs_ = 0;        // CLOCK_MONOTONIC at Open
  std::int64_t clockStartNs_ = 0;    // CLOCK_MONOTONIC of the clock's tick 0
  std::uint64_t ticks_ = 0;          // expirations counted since the clock started
  std::int64_t tickMs_ = -1;         // the newest tick not yet made into a frame, since Open
  std::int64_t lastCapturedMs_ = 0;  // the newest frame's capture times, which the next keeps to
  std::int64_t lastCapturedUs_ = 0;
  std::int64_t tickNs_ = 0;  // and when it was, on the monotonic clock
  void* jpeg_ = nullptr;     // the JPEG encoder, made on first use
};
