// The one interface between capture windows and every kind of capture device: the built-in
// test pattern, cameras and the scriptable driver of the tests all implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/vfw/call_out.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/device_format.h"
#include "platform/win32/bitmap_records.h"

class QDialog;
class QPainter;
class QRect;
class QWidget;

enum class FrameStatus {
  Ready,     // a frame was copied into the buffer
  NotReady,  // no new frame yet; try again at the next tick
  Lost,      // the device is gone; no further frame will come
};

enum class DriverDialog { Format, Source, Display };

// Keeps a frame's bytes for whoever holds it: while any copy lives the driver neither writes
// over nor reuses the buffer, and the last copy to go gives the buffer back to the driver (or
// frees it, when the driver has gone meanwhile). Copies may be let go on any thread.
using FrameHold = std::shared_ptr<const void>;

// A frame in the driver's own memory. With a hold it stays valid while the hold is held, past
// the driver's next frames, format changes and end; without one it is valid until the driver's
// next ReadFrame that answers Ready or Lost, its next SetFormat, one of its dialogs, or its end.
struct FrameView {
  std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  // When the device captured the frame, in milliseconds since the driver was opened; -1 when
  // the device does not say (the capture window then uses the time it took the frame).
  std::int64_t capturedMs = -1;
  // The same moment on CLOCK_MONOTONIC in microseconds, which sound is stamped on too; -1
  // when the device does not say.
  std::int64_t capturedMonotonicUs = -1;
  // The device's number for the frame, counting every frame it captured; -1 when it does not
  // count. A gap between two frames handed over is the frames nobody saw.
  std::int64_t sequence = -1;
  FrameHold hold;
};

// Buffers for the frames a driver makes itself, each reused once every holder let it go; a few
// given back are kept, the rest freed. Holds may outlive the ring.
class FrameBufferRing {
 public:
  explicit FrameBufferRing(std::size_t kept = 3);
  // A buffer of at least `bytes` that nobody holds, uninitialised or with old bytes, and in
  // `hold` what keeps it; null when there is no memory for one.
  std::uint8_t* Take(std::size_t bytes, FrameHold* hold);

 private:
  struct Shelf {
    std::mutex lock;
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> free;
    std::size_t kept = 0;
  };
  std::shared_ptr<Shelf> shelf_;
};

class CaptureDriver {
 public:
  CaptureDriver() = default;
  CaptureDriver(const CaptureDriver&) = delete;
  CaptureDriver& operator=(const CaptureDriver&) = delete;
  // Dialogs of the driver that are still open are closed, unanswered.
  virtual ~CaptureDriver();

  // Takes hold of the device for one capture window; false when it cannot be opened.
  virtual bool Open() = 0;

  // The current format: a BITMAPINFOHEADER followed by its colour table or bit masks. Read
  // at every frame, so it is the driver's own block, not a copy: valid until the driver's
  // next call.
  virtual const std::vector<std::uint8_t>& Format() const = 0;
  // Switches to `header`'s size and pixel format; false, keeping the old format, when the
  // device cannot deliver it.
  virtual bool SetFormat(const BITMAPINFOHEADER& header) = 0;
  // Bytes a frame of the current format can take at most: the size of the frame buffer.
  virtual std::size_t MaxFrameBytes() const = 0;
  // Asks the device for a frame every `microseconds`, or the nearest it can do, now and after
  // every format change; false when the device has no say over its rate.
  virtual bool SetFrameInterval(std::uint32_t microseconds) { return false; }
  // The frame interval the device runs at as it says, in microseconds (what SetFrameInterval,
  // Open and SetFormat left, which may differ from what was asked); 0 when it does not say.
  virtual double FrameIntervalInUse() const { return 0; }

  // The formats the device offers in its own terms (pixel format codes, sizes, rates); empty
  // when it has none to choose from by value.
  virtual std::vector<DeviceFormat> DeviceFormats() const { return {}; }
  // Switches to `format` (one that DeviceFormats lists, or names as SameDeviceFormat says), and
  // to its rate when it has one, as the driver's Format dialog would; false, keeping the old
  // format and rate and saying why in LastFailure, when the device lacks it.
  virtual bool SetDeviceFormat(const DeviceFormat& format) { return false; }

  // The newest frame, handed over without a copy.
  virtual FrameStatus ReadFrame(FrameView* frame) = 0;

  // A descriptor that becomes readable when the device has a frame or an error; -1 for none.
  // It stays the same from Open to the driver's end. A capture window that wants frames
  // watches it and, each time it is readable, calls ServiceDescriptor and then ReadFrame, so
  // frames are taken when they arrive and nothing runs while nothing arrives. After
  // ServiceDescriptor and a ReadFrame that answered Ready or NotReady the descriptor is no
  // longer readable for what was there (else the window would be woken again at once); a
  // descriptor that stays readable for an error makes ReadFrame answer Lost, in a bounded
  // number of reads. Drivers without one are read at the preview rate. It may be a foreign
  // event loop's descriptor (a PipeWire loop's): ServiceDescriptor then runs that loop's
  // dispatch, and ReadFrame hands over what it left.
  virtual int EventDescriptor() const { return -1; }
  // Takes the news off the descriptor that is not a frame (a clock's expirations, a foreign
  // loop's events).
  virtual void ServiceDescriptor() {}
  // True when ServiceDescriptor, ReadFrame, Format and MaxFrameBytes may be called on another
  // thread than the driver's other calls (never two at the same time), and its frames' holds
  // let go on any thread: its capture session then reads it on a worker.
  virtual bool ReadableBesideGuiThread() const { return false; }

  // Overlay: the device draws the live picture into the window itself.
  virtual bool CanOverlay() const { return false; }
  virtual void DrawOverlay(QPainter& painter, const QRect& target, bool scaled) {}

  // Why the last Open, SetFormat or ReadFrame failed (a ReadFrame that answered Lost says
  // whether the device was unplugged or broke); empty when nothing failed.
  virtual CaptureFailure LastFailure() const { return {}; }

  virtual bool HasDialog(DriverDialog dialog) const { return false; }
  // Shows the dialog modally; true when it was shown, whichever button closed it.
  virtual bool ShowDialog(DriverDialog dialog, QWidget* parent) { return false; }

 protected:
  // Runs one of the driver's dialogs modally. True only when it was accepted and this driver
  // still exists: its nested event loop may disconnect the capture window, which destroys the
  // driver. After false the caller returns at once, touching nothing of the driver.
  bool RunDialog(QDialog& dialog);
  // The driver's life, for a driver's own call-outs: a CallOutGuard taken on it before a
  // nested loop says afterwards whether the driver still exists.
  const Lifeline& Life() const { return life_; }

 private:
  Lifeline life_;
  std::vector<QDialog*> openDialogs_;  // the dialogs RunDialog is running, innermost last
};
