// The driver list, the service version and the camera system of the current test service.
#include <memory>
#include <utility>

#include "platform/testing.h"
#include "platform/testing/service.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/driver_registry.h"

namespace {

// Fills and empties the driver slots of the current test service, and sets its camera system and
// version. A stored-frame entry holds one immutable format and frame in shared ownership: each
// driver its factory makes reads the same bytes, which therefore outlive the entry while a driver
// remains. The service is looked up at each call, so a change lands on whichever one is current
// then.
struct StoredFrame {
  std::vector<std::uint8_t> format, frame;
};

class StoredFrameDriver : public CaptureDriver {
 public:
  explicit StoredFrameDriver(std::shared_ptr<const StoredFrame> stored)
      : stored_(std::move(stored)) {}
  bool Open() override { return true; }
  const std::vector<std::uint8_t>& Format() const override { return stored_->format; }
  // The format is fixed: even a request equal to the stored one is refused.
  bool SetFormat(const BITMAPINFOHEADER&) override { return false; }
  std::size_t MaxFrameBytes() const override { return stored_->frame.size(); }
  FrameStatus ReadFrame(FrameView* frame) override {
    // The view points into the shared frame without a copy, so writing through it would change the
    // picture for every driver of this entry.
    frame->data = const_cast<std::uint8_t*>(stored_->frame.data());
    frame->bytes = stored_->frame.size();
    return FrameStatus::Ready;
  }

 private:
  std::shared_ptr<const StoredFrame> stored_;
};

DriverRegistry& Drivers() { return platform_testing::CurrentTestService().Service().Drivers(); }

}  // namespace

void platform_testing::InstallDriver(UINT index, DriverEntry entry) {
  Drivers().Set(index, std::move(entry));
}

void platform_testing::InstallTestPattern(UINT index) { Drivers().Set(index, TestPatternEntry()); }

void platform_testing::InstallStoredFrameDriver(UINT index, std::vector<std::uint8_t> format,
                                                std::vector<std::uint8_t> frame) {
  auto stored =
      std::make_shared<const StoredFrame>(StoredFrame{std::move(format), std::move(frame)});
  Drivers().Set(index,
                DriverEntry{"Stored frame", "1.0", [stored]() -> std::unique_ptr<CaptureDriver> {
                              return std::make_unique<StoredFrameDriver>(stored);
                            }});
}

void platform_testing::RemoveDriver(UINT index) { Drivers().Set(index, std::nullopt); }

void platform_testing::RemoveAllDrivers() {
  DriverRegistry& drivers = Drivers();
  for (UINT index = 0; index < kMaxDrivers; ++index) drivers.Set(index, std::nullopt);
}

void platform_testing::ResetDrivers() {
  Drivers().RestoreDefaults();
  // The query record is separate from the registry, so it is emptied here for the next test to
  // count from nothing.
  CurrentTestService().observer.queries.Clear();
}

std::vector<UINT> platform_testing::DriverDescriptionQueries() {
  return CurrentTestService().observer.queries.Entries();
}

// Only the pointer is stored, so the system must outlive its use as target.
void platform_testing::SetCameraSystem(V4l2System* system) {
  CurrentTestService().cameras.target = system;
}

void platform_testing::SetServiceVersion(DWORD version) {
  CurrentTestService().version.version = version;
}

void platform_testing::ResetServiceVersion() { CurrentTestService().version.version.reset(); }
