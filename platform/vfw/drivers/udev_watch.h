// Device nodes coming and going, as the system's device manager tells them: a libudev monitor
// read on the event loop, never polled.
#pragma once

#include <functional>
#include <memory>

#include "platform/vfw/drivers/v4l2_system.h"

// Calls `changed` from the calling thread's event loop for each event of `subsystem` (a node
// added, removed or changed). Events come from the device manager once it has made the node's
// links, or straight from the kernel where no device manager runs (`source` names one of the
// two, "udev" or "kernel", in place of that choice). Null, with the reason logged, when no
// monitor can be made.
std::unique_ptr<DeviceWatch> WatchVideoNodes(std::function<void()> changed,
                                             const char* subsystem = "video4linux",
                                             const char* source = nullptr);
