// How the capture service makes the frames it hands out in the device's own format.
#pragma once

#include "control/camera_frame.h"
#include "platform/vfw/raw_frame.h"

class Lumipic::CameraFrame::Data {
 public:
  explicit Data(RawFrame frame) : raw(std::move(frame)) {}
  RawFrame raw;
};

// The frame handed out for `frame`, which keeps its hold.
Lumipic::CameraFrame MakeCameraFrame(RawFrame frame);
