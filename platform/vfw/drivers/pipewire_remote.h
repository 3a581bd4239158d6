// Where a PipeWire connection goes: the session's own daemon (its default socket), or a
// descriptor somebody handed over already connected (a sandbox's access broker gives one per
// request). Listing and every camera of a capture service ask the same remote.
#pragma once

#include <QString>
#include <memory>

#include "platform/unique_fd.h"

struct PipeWireRemoteChoice {
  bool useDefault = true;  // connect to the session's default socket
  UniqueFd descriptor;     // else this connection's descriptor, handed to PipeWire
  QString failure;         // neither: why there is no connection to make
};

class PipeWireRemote {
 public:
  virtual ~PipeWireRemote() = default;
  // What one new connection is made on. Called for every connection, since a handed-over
  // descriptor serves one connection only.
  virtual PipeWireRemoteChoice Choose() = 0;
};

// The session's default socket, for every connection.
std::shared_ptr<PipeWireRemote> DefaultPipeWireRemote();
