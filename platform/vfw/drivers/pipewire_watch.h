// The session's video sources coming and going, as PipeWire's registry announces them: one
// connection kept open while the watch lives, whose loop thread wakes the watching thread's
// event loop through a descriptor. Nothing is polled.
#pragma once

#include <functional>
#include <memory>

#include "platform/vfw/drivers/v4l2_system.h"

class PipeWireRemote;

// Calls `changed` from the calling thread's event loop each time a node of class Video/Source
// is added or removed, or the session ends. Null, with the reason logged, when no session
// answers through `remote`.
std::unique_ptr<DeviceWatch> WatchPipeWireSources(std::shared_ptr<PipeWireRemote> remote,
                                                  std::function<void()> changed);
