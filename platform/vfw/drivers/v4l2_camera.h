// A camera behind a Linux video device node (single- or multi-planar): its frames are streamed
// through memory-mapped buffers and handed over as YUY2, UYVY, motion JPEG, 24 or 32-bit rows
// or grey levels, or in their own YUV shape (NV12, I420, ...) when a format request names it:
// as they are when the camera's rows already have that shape, converted otherwise (see
// v4l2_pixels.h). A format it cannot deliver is refused before the device is touched. Its device
// node is its event descriptor: readable when a buffer is done, and with an error when the
// device hung up. The kernel keeps the frames that arrive between two reads; each read takes
// the newest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vfw/capture_driver.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/vfw/drivers/v4l2_queries.h"

class V4l2System;

class V4l2Camera : public CaptureDriver {
 public:
  V4l2Camera(std::string path, V4l2System& system);
  ~V4l2Camera() override;

  bool Open() override;
  const std::vector<std::uint8_t>& Format() const override;
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override;
  bool SetFrameInterval(std::uint32_t microseconds) override;
  std::vector<DeviceFormat> DeviceFormats() const override;
  bool SetDeviceFormat(const DeviceFormat& format) override;
  double FrameIntervalInUse() const override { return inUseUs_; }
  FrameStatus ReadFrame(FrameView* frame) override;
  int EventDescriptor() const override;
  bool ReadableBesideGuiThread() const override;
  CaptureFailure LastFailure() const override { return failure_; }
  bool HasDialog(DriverDialog dialog) const override;
  bool ShowDialog(DriverDialog dialog, QWidget* parent) override;

  // Frames that arrived but could not be shown (broken motion JPEG, frames shorter than their
  // format, buffers the device marked as bad), since Open.
  std::uint64_t SkippedFrames() const { return skipped_; }
  // The frame interval the camera runs at, as it says; 0 when it does not say.
  double FrameIntervalMicroseconds() const;

 private:
  struct Plane {
    void* address = nullptr;
    std::size_t length = 0;
  };
  // A buffer's mapped planes, unmapped when the stream and every frame lent from it let it go.
  struct Buffer {
    explicit Buffer(V4l2System& system) : system(&system) {}
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    V4l2System* system;
    std::vector<Plane> planes;
  };
  // Where a frame lent from a buffer goes back: to this camera's stream while it is the one
  // the buffer came from.
  struct Lender {
    // Held by the camera's stream calls too; a frame may be let go inside them.
    std::recursive_mutex lock;
    V4l2Camera* camera = nullptr;
    std::uint64_t stream = 0;
  };
  // `index`'s frame as a hold: the buffer returns to the device when it is let go.
  FrameHold Lend(int index);
  bool Fail(CaptureError code, const QString& text);
  bool ReadFormat();
  bool ApplyFormat(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                   Delivery delivery = Delivery::Usual);
  // Sends a format `request` (VIDIOC_TRY_FMT asks what the device would make of it, changing
  // nothing; VIDIOC_S_FMT sets it): 0 when the answer is exactly that format, EINVAL when it is
  // another, else the request's errno (ENOTTY: the device cannot say).
  int AskFormat(unsigned long request, std::uint32_t pixelFormat, std::uint32_t width,
                std::uint32_t height);
  bool ApplyInterval();
  // Reads the interval the device runs at into inUseUs_.
  void ReadInterval();
  bool StartStreaming();
  void StopStreaming();
  // Gives `index` back to the device to fill (counted in queued_).
  bool Requeue(int index);
  FrameStatus StreamError(int error);
  bool PrepareHandOver(int index, const std::uint32_t* used, const std::uint32_t* offsets,
                       FrameView* frame);
  bool ShowControls(QWidget* parent);
  void SetControl(std::uint32_t id, std::int32_t value);
  // Puts back the controls a Source dialog changed and was not accepted for.
  void UndoControls();
  bool ShowFormats(QWidget* parent);

  std::string path_;
  V4l2System& system_;
  int fd_ = -1;
  std::uint32_t bufferType_ = 0;  // single- or multi-planar capture
  std::uint32_t pixelFormat_ = 0;
  const CameraPixelFormat* kind_ = nullptr;
  Delivery delivery_ = Delivery::Usual;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint32_t> strides_;  // bytesperline of each buffer plane
  std::size_t sizeImage_ = 0;
  std::vector<std::uint32_t> offered_;  // pixel formats the camera offers that can be shown
  std::uint32_t wantedIntervalUs_ = 0;  // 0: the camera's own rate
  double inUseUs_ = 0;                  // the interval the device said it runs at; 0: unknown
  std::vector<std::shared_ptr<Buffer>> buffers_;
  int queued_ = 0;  // buffers the device holds to fill
  std::shared_ptr<Lender> lender_;
  // Frames that are not handed over as they are, each kept while somebody holds it.
  FrameBufferRing converted_;
  std::size_t convertedBytes_ = 0;  // the bytes such a frame takes at most
  // The format block as last made, and what it was made from: rebuilt only when that changes.
  mutable std::vector<std::uint8_t> format_;
  mutable const CameraPixelFormat* formatKind_ = nullptr;
  mutable Delivery formatDelivery_ = Delivery::Usual;
  mutable std::uint32_t formatWidth_ = 0, formatHeight_ = 0;
  mutable std::size_t formatBytes_ = 0;
  std::size_t frameCapacity_ = 0;  // bytes of the buffer the last frame lies in
  bool streaming_ = false;
  bool lost_ = false;
  int failedRestarts_ = 0;
  std::int64_t openedUs_ = 0;
  std::uint64_t skipped_ = 0;
  CaptureFailure failure_;
  std::map<std::uint32_t, std::int32_t> undo_;  // values a Source dialog open now replaced
};
