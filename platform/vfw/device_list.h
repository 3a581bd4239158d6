// The capture devices a control can be connected to by id, described as values: what device
// lists show.
#pragma once

#include <string>
#include <vector>

#include "platform/vfw/device_format.h"
#include "platform/vfw/driver_registry.h"

class V4l2System;

enum class DeviceKind { V4l2, PipeWire, TestPattern };

struct DeviceDescription {
  std::string id;           // stable while the device stays where it is plugged in
  std::string description;  // for a person: the card name, with its bus when another shares it
  std::string busInfo;
  std::string driver;  // the kernel driver's name, or the library's for its own devices
  DeviceKind kind = DeviceKind::V4l2;
  std::vector<DeviceFormat> formats;  // the formats frames can be shown in, in the device's order
  bool operator==(const DeviceDescription&) const = default;
};

// The cameras `system` and the desktop session (`session`) offer, as many as the driver list
// holds and in its order for a fresh list (a camera offered both ways once, through the
// session), then the test pattern.
std::vector<DeviceDescription> ListDevices(V4l2System& system,
                                           std::vector<SessionCamera> session = {});
