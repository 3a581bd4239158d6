// A video source of the desktop's PipeWire session (a camera the session drives, a virtual
// camera): its frames come through a stream of our own, so other programs can show the same
// source at once. PipeWire converts no video, so the stream asks for one exact mode the node
// lists; frames arrive on the connection's worker, which takes the newest, puts it into the
// service's shape there and wakes the capture window through an eventfd (the event
// descriptor). The loop runs on a thread of its own rather than on the GUI thread's descriptor so
// that each buffer goes back to the producer as soon as it is copied, however long the GUI
// thread is busy (a dialog, a slow slot), and the pixel work stays off the GUI thread. A stream
// that brings no frame within a deadline fails with the reason: PipeWire leaves a stream whose
// format nothing matches paused, without an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/vfw/capture_driver.h"
#include "platform/vfw/drivers/pipewire_controls.h"
#include "platform/vfw/drivers/pipewire_formats.h"
#include "platform/vfw/drivers/v4l2_pixels.h"

class PipeWireRemote;
struct spa_buffer;
struct spa_meta_header;

// A source as the session lists it.
struct PipeWireSource {
  std::string description;   // what the session calls it, shown as the driver's name
  std::string nodeName;      // node.name
  std::uint64_t serial = 0;  // object.serial: never given to another object while the daemon runs
  std::string devicePath;    // the video device node the source reads, empty when none
  std::string busInfo;       // where that device is plugged in, as it says; empty when unknown
  std::string driver;        // the kernel driver of that device; empty when none
};

// How long a connection waits for its first frame before it fails.
constexpr int kPipeWireFirstFrameMs = 2000;

// The planes of a buffer's blocks, up to four: each block's chunk as far as it lies inside
// the block's mapped bytes, with the stride it gives (0 for none). Returns how many blocks
// hold data, stopping at the first that does not; -1 when the producer marked one corrupted.
int PlanesOfBuffer(const spa_buffer& buffer, CameraPlane (&planes)[4]);
// The layout of `fourcc` frames that come in `blocks` blocks: a planar format's planes may
// each come in a block of their own.
const CameraPixelFormat* LayoutOfBlocks(std::uint32_t fourcc, int blocks);

// When a stream's frames were captured, from the stamps in the headers their producer sends.
struct PipeWireStamp {
  std::int64_t capturedMs = -1;  // since the stream opened; -1 without a stamp
  std::int64_t sequence = -1;    // the producer's frame number; -1 without one
  // The same moment as capturedMs on CLOCK_MONOTONIC, where sound is stamped; -1 without one.
  std::int64_t capturedMonotonicUs = -1;
};
class PipeWireClock {
 public:
  explicit PipeWireClock(std::int64_t openedNs = 0) : openedNs_(openedNs) {}
  // What the header of a frame arriving at `nowNs` (monotonic) says; no header says nothing.
  PipeWireStamp Read(const spa_meta_header* header, std::int64_t nowNs);

 private:
  std::int64_t openedNs_;
  std::int64_t firstPts_ = -1, firstArrivalNs_ = 0;
};

class PipeWireCamera : public CaptureDriver {
 public:
  PipeWireCamera(std::shared_ptr<PipeWireRemote> remote, PipeWireSource source);
  ~PipeWireCamera() override;

  bool Open() override;
  const std::vector<std::uint8_t>& Format() const override;
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override;
  bool SetFrameInterval(std::uint32_t microseconds) override;
  double FrameIntervalInUse() const override;
  std::vector<DeviceFormat> DeviceFormats() const override;
  bool SetDeviceFormat(const DeviceFormat& format) override;
  FrameStatus ReadFrame(FrameView* frame) override;
  int EventDescriptor() const override { return wake_.Get(); }
  void ServiceDescriptor() override;
  CaptureFailure LastFailure() const override;
  bool HasDialog(DriverDialog dialog) const override;
  bool ShowDialog(DriverDialog dialog, QWidget* parent) override;

  // The exact modes the node offers that can be shown, in its order.
  const std::vector<PipeWireMode>& Modes() const { return modes_; }
  // The node's controls as they were when the driver opened (or its Source dialog last
  // opened).
  const std::vector<PipeWireControl>& Controls() const { return controls_; }
  // Frames that arrived but could not be shown, since Open.
  std::uint64_t SkippedFrames() const;

 private:
  struct Worker;  // what the connection's thread touches, under the connection's lock

  bool Fail(CaptureError code, const QString& text);
  // Ends the stream and the connection.
  void Release();
  // Asks the node for its modes, its controls and their values.
  bool ReadNode();
  // The controls' values now; false when the node did not answer.
  bool RefreshControls();
  void SetControl(std::uint32_t id, std::int32_t value);
  // Puts back the controls a Source dialog changed and was not accepted for.
  void UndoControls();
  bool ShowControls(QWidget* parent);
  // Connects the stream for exactly `mode` at `rate` and waits for its first frame; on
  // failure the stream is left disconnected and failure_ says why.
  bool Connect(const PipeWireMode& mode, PipeWireRate rate, Delivery delivery);
  void Disconnect();
  // Switches to `mode` at `rate`, back to the old mode when that fails.
  bool Switch(const PipeWireMode& mode, PipeWireRate rate, Delivery delivery);
  bool ShowFormats(QWidget* parent);

  std::shared_ptr<PipeWireRemote> remote_;
  PipeWireSource source_;
  std::unique_ptr<Worker> worker_;
  UniqueFd wake_;
  std::vector<PipeWireMode> modes_;
  std::vector<PipeWireControl> controls_;
  std::map<std::uint32_t, std::int32_t> undo_;  // values a Source dialog open now replaced
  // The shape of the frames handed over now: what the last frame read was made in, or what
  // the stream was connected for before it.
  struct Shape {
    PipeWireMode mode;
    PipeWireRate rate;
    Delivery delivery = Delivery::Usual;
    std::size_t capacity = 0;
  };
  Shape shape_;
  bool connected_ = false;
  std::uint32_t wantedIntervalUs_ = 0;  // 0: the mode's first rate
  CaptureFailure failure_;
  // The format block as last made, and what it was made from.
  struct FormatKey {
    std::uint32_t fourcc = 0, width = 0, height = 0;
    Delivery delivery = Delivery::Usual;
    std::size_t bytes = 0;
    bool operator==(const FormatKey&) const = default;
  };
  mutable std::vector<std::uint8_t> format_;
  mutable FormatKey formatKey_;
};
