// Test hooks for the driver list, the service version and the camera system.
#include <memory>
#include <utility>

#include "platform/test_seams.h"
#include "platform/testing.h"
#include "platform/testing/bounded_log.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/driver_registry.h"

namespace {

struct StoredFrame {
  std::vector<std::uint8_t> format, frame;
};

class StoredFrameDriver : public CaptureDriver {
 public:
  explicit StoredFrameDriver(std::shared_ptr<const StoredFrame> stored)
      : stored_(std::move(stored)) {}
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return stored_->format; }
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return stored_->frame.size(); }
  FrameStatus ReadFrame(FrameView* frame) override {
    frame->data = const_cast<std::uint8_t*>(stored_->frame.data());
    frame->bytes = stored_->frame.size();
    return FrameStatus::Ready;
  }

 private:
  std::shared_ptr<const StoredFrame> stored_;
};

BoundedLog<UINT>& Queries() {
  static BoundedLog<UINT> queries;
  return queries;
}

// Queries are remembered from the start of a test program that asks for them.
const bool kRecordingQueries = [] {
  test_seams::DriverQueried() = [](UINT index) { Queries().Add(index); };
  return true;
}();

}  // namespace

void platform_testing::InstallDriver(UINT index, DriverEntry entry) {
  SetDriver(index, std::move(entry));
}

void platform_testing::InstallTestPattern(UINT index) { SetDriver(index, TestPatternEntry()); }

void platform_testing::InstallStoredFrameDriver(UINT index, std::vector<std::uint8_t> format,
                                                std::vector<std::uint8_t> frame) {
  auto stored =
      std::make_shared<const StoredFrame>(StoredFrame{std::move(format), std::move(frame)});
  SetDriver(index, DriverEntry{"Stored frame", "1.0", [stored]() -> std::unique_ptr<CaptureDriver> {
                                 return std::make_unique<StoredFrameDriver>(stored);
                               }});
}

void platform_testing::RemoveDriver(UINT index) { SetDriver(index, std::nullopt); }

void platform_testing::RemoveAllDrivers() {
  for (UINT index = 0; index < kMaxDrivers; ++index) SetDriver(index, std::nullopt);
}

void platform_testing::ResetDrivers() {
  RestoreDefaultDrivers();
  Queries().Clear();
}

std::vector<UINT> platform_testing::DriverDescriptionQueries() { return Queries().Entries(); }

void platform_testing::SetCameraSystem(V4l2System* system) { test_seams::CameraSystem() = system; }

void platform_testing::SetServiceVersion(DWORD version) { test_seams::ServiceVersion() = version; }

void platform_testing::ResetServiceVersion() { test_seams::ServiceVersion().reset(); }
