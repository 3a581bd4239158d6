// A capture driver whose answers a test writes: its format, which formats it accepts, the
// frames it delivers, and faults on demand (refuse to open, lose the device, corrupt frames).
// Every frame it hands over lies in pages of its own that end against an inaccessible page,
// and once given up (the next frame, a format change, the driver's end) and let go by every
// holder of its hold, the frame's pages become inaccessible too: reading past a frame, or a
// frame given up, faults in any build, also inside libraries that no sanitizer watches.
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
  // What LastFailure answers: why opening, a format or a frame failed.
  CaptureFailure failure;
  bool canOverlay = false;
  // With dialogs, each one is a real modal dialog (answer it with platform_testing); an
  // accepted one is counted below, and the format dialog sets the format again.
  bool hasDialogs = false;
  int dialogsShown = 0;
  int dialogsAccepted = 0;
  int opened = 0;
  int closed = 0;
  int framesRead = 0;

  // With a descriptor the driver behaves like a camera: its descriptor (a pipe) is readable
  // once Arrive was called, a read then hands over one frame and takes the news off, a read
  // with nothing arrived answers NotReady, and after HangUp the descriptor stays readable
  // with an error and every read answers Lost.
  bool withDescriptor = false;
  void Arrive();
  void HangUp();
  int readCalls = 0;           // ReadFrame calls, whatever they answered
  int descriptorServices = 0;  // ServiceDescriptor calls
  int arrivalEnd = -1;         // the pipe's write end while such a driver is open

  static std::vector<std::uint8_t> MakeFormat(int width, int height, int bitCount,
                                              DWORD compression = BI_RGB, int colors = 0);
};

// Bytes in pages of their own, the last byte against an inaccessible page; inaccessible as a
// whole once destroyed (the address range stays reserved for a while, so that a stale read
// cannot land in memory handed out again).
class GuardedFrame {
 public:
  explicit GuardedFrame(const std::vector<std::uint8_t>& bytes);
  ~GuardedFrame();
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* mapping_ = nullptr;
  std::size_t mappedBytes_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class ScriptedDriver : public CaptureDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<DriverScript> script);
  ~ScriptedDriver() override;

  bool Open() override;
  const std::vector<std::uint8_t>& Format() const override { return script_->format; }
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override;
  FrameStatus ReadFrame(FrameView* frame) override;
  int EventDescriptor() const override { return descriptor_; }
  void ServiceDescriptor() override { ++script_->descriptorServices; }
  bool CanOverlay() const override { return script_->canOverlay; }
  CaptureFailure LastFailure() const override { return script_->failure; }
  bool HasDialog(DriverDialog) const override { return script_->hasDialogs; }
  bool ShowDialog(DriverDialog dialog, QWidget* parent) override;

 private:
  std::shared_ptr<DriverScript> script_;
  std::vector<std::uint8_t> last_;  // the bytes of the frame handed over last
  bool lastIsGrey_ = false;         // made by the driver, not scripted
  std::shared_ptr<GuardedFrame> handedOver_;
  int descriptor_ = -1;  // the pipe's read end, in descriptor mode
  int writeEnd_ = -1;    // its write end, as handed to the script
  bool hungUp_ = false;
};
