// A camera behind a Linux video device node: its frames are streamed through memory-mapped
// buffers and handed over as they are (YUY2, UYVY, motion JPEG, 24-bit rows, grey levels).
// The kernel keeps the frames that arrive between two ticks; each tick takes the newest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vfw/capture_driver.h"

class V4l2System;

struct CameraInfo {
  std::string path;
  std::string name;     // the device's card name
  std::string version;  // the kernel driver's version, "major.minor.patch"
};

// The cameras that can capture video, in device order.
std::vector<CameraInfo> FindCameras(V4l2System& system);

class V4l2Camera : public CaptureDriver {
 public:
  V4l2Camera(std::string path, V4l2System& system);
  ~V4l2Camera() override;

  bool Open() override;
  std::vector<std::uint8_t> Format() const override;
  bool SetFormat(const BITMAPINFOHEADER& header) override;
  std::size_t MaxFrameBytes() const override { return sizeImage_; }
  FrameStatus ReadFrame(FrameView* frame) override;
  bool HasDialog(DriverDialog dialog) const override;
  bool ShowDialog(DriverDialog dialog, QWidget* parent) override;

 private:
  struct Buffer {
    void* address = nullptr;
    std::size_t length = 0;
  };
  bool ReadFormat();
  bool ApplyFormat(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height);
  bool StartStreaming();
  void StopStreaming();
  bool Requeue(int index);
  bool ShowControls(QWidget* parent);
  bool ShowFormats(QWidget* parent);

  std::string path_;
  V4l2System& system_;
  int fd_ = -1;
  std::uint32_t pixelFormat_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bytesPerLine_ = 0;
  std::size_t sizeImage_ = 0;
  std::vector<std::uint32_t> offered_;  // pixel formats the camera offers
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  int held_ = -1;  // the buffer whose frame was handed over last
  bool lost_ = false;
};
