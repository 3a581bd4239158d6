// The desktop's camera portal, for applications in a sandbox: whether cameras are to be
// reached through it, and the PipeWire remote it opens once the user has allowed the camera.
// The exchange runs on the session bus (org.freedesktop.portal.Camera): IsCameraPresent, then
// AccessCamera, whose answer comes later as a Request's Response signal, then
// OpenPipeWireRemote, which hands over a descriptor connected to the desktop's PipeWire.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

// Whether the camera portal is the way to cameras: `setting` is LUMIPIC_CAMERA_PORTAL's value
// (unset: nullopt), `sandboxed` whether the process runs in a sandbox. "1" asks for the portal,
// "0" turns it off (a sandbox given the device nodes), anything else leaves it to the sandbox.
bool CameraPortalWanted(std::optional<std::string_view> setting, bool sandboxed);
// The same for this process: LUMIPIC_CAMERA_PORTAL, and /.flatpak-info for a sandbox.
bool CameraPortalWanted();

enum class CameraPortalError {
  None,
  NoSessionBus,  // no session bus to reach the portal on
  NoPortal,      // no desktop portal on the bus, or one without a camera interface
  NoCamera,      // the portal says the computer has no camera
  Refused,       // the user (or the desktop's settings) did not allow the camera
  TimedOut,      // the portal or the user did not answer in time
  Failed,        // anything else the portal answered, said in the reason
};

// Why the portal gave no remote, in words a person can act on.
struct CameraPortalFailure {
  CameraPortalError error = CameraPortalError::None;
  QString reason;

  explicit operator bool() const { return error != CameraPortalError::None; }
};

// A PipeWire remote: a descriptor to hand to pw_context_connect_fd, or why there is none.
struct CameraPortalRemote {
  UniqueFd fd;
  CameraPortalFailure failure;
};

struct CameraPortalDeadlines {
  // Each method call: the portal is a local service that answers at once, or is started by
  // the bus first.
  std::chrono::milliseconds call{5000};
  // The user's answer to the desktop's camera prompt; an answer stored from before comes at
  // once.
  std::chrono::milliseconds consent{30000};
};

// One client of the camera portal, on a private connection to the session bus that lives as
// long as it does (the remotes it opened stay usable after it goes). Access, once granted,
// is not asked again. Belongs to the thread it is used on, which needs a Qt event loop.
//
// While the user is asked, the calling thread runs a nested event loop that excludes user
// input, bounded by the consent deadline: paint events, timers and descriptors go on, so
// whatever they call may change anything around the caller, which re-checks what it holds
// after the call. A call made from inside that loop is refused, not nested; the portal object
// itself must outlive its call.
class CameraPortal {
 public:
  explicit CameraPortal(CameraPortalDeadlines deadlines = {});
  ~CameraPortal();
  CameraPortal(const CameraPortal&) = delete;
  CameraPortal& operator=(const CameraPortal&) = delete;

  // Asks whether there is a camera, and for access to it unless granted before.
  CameraPortalFailure Access();
  // Access, then a new PipeWire remote for the cameras the portal lets through.
  CameraPortalRemote OpenRemote();

 private:
  class Exchange;

  CameraPortalFailure Connect();

  CameraPortalDeadlines deadlines_;
  QString connectionName_;  // the private bus connection's name, empty until connected
  bool granted_ = false;
  bool busy_ = false;  // an exchange is under way further up this thread's stack
};
