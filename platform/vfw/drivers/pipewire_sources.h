// The video sources of the desktop's PipeWire session, as the driver list shows them.
#pragma once

#include <memory>
#include <vector>

#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/pipewire_camera.h"

class PipeWireRemote;

// How long listing waits for the session's answer at most. With no daemon running the
// connection fails at once and nothing is waited for.
constexpr int kPipeWireListingMs = 1000;

// The session's nodes of class Video/Source, in the order the daemon made them. Empty when no
// session answers.
std::vector<PipeWireSource> FindPipeWireSources(PipeWireRemote& remote);

// The modes the node of `source` offers now, asked on a connection of its own; empty when the
// node is gone or does not answer in time.
std::vector<PipeWireMode> ReadPipeWireModes(PipeWireRemote& remote, const PipeWireSource& source);

// The session's sources as the driver list takes them, asked through `remote` at each listing.
SessionCameras PipeWireSessionCameras(std::shared_ptr<PipeWireRemote> remote);
