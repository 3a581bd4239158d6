// A capture driver for benchmarks that hands over one stored frame in place at every tick, as
// a camera hands over its mapped buffer: no copy and no allocation per frame, so what is timed
// is the capture window, the control and the decompressor. (The tests' scripted driver puts
// every frame in fresh guarded pages, which is right for catching faults and wrong here.)
#pragma once

#include <memory>
#include <vector>

#include "frames.h"
#include "platform/testing.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/driver_registry.h"

class BenchCamera : public CaptureDriver {
 public:
  explicit BenchCamera(std::shared_ptr<const BenchFrame> frame) : frame_(std::move(frame)) {}
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return frame_->format; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return frame_->bits.size(); }
  FrameStatus ReadFrame(FrameView* frame) override {
    frame->data = const_cast<std::uint8_t*>(frame_->bits.data());
    frame->bytes = frame_->bits.size();
    return FrameStatus::Ready;
  }

 private:
  std::shared_ptr<const BenchFrame> frame_;
};

// Installs a BenchCamera serving `frame` at `index`.
inline void InstallBenchCamera(UINT index, std::shared_ptr<const BenchFrame> frame) {
  platform_testing::InstallDriver(
      index, DriverEntry{"Benchmark camera", "1.0", [frame]() -> std::unique_ptr<CaptureDriver> {
                           return std::make_unique<BenchCamera>(frame);
                         }});
}
