// The installed capture drivers, at indices 0 to 9: cameras first, then the test pattern.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/vfw/capture_driver.h"
#include "platform/vfw/capture_failure.h"
#include "platform/vfw/device_format.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "platform/win32/win_types.h"

class CameraPortal;

constexpr UINT kMaxDrivers = 10;

struct DriverEntry {
  std::string name;
  std::string version;
  // Makes a new instance of the driver for one capture window.
  std::function<std::unique_ptr<CaptureDriver>()> create;
};

// A camera that a session on the desktop offers (PipeWire's): its entry, what tells it from
// the others, and the video device node it reads, if any. A camera offered both ways is listed
// once, through the session, so that other programs can show it at the same time.
struct SessionCamera {
  DriverEntry entry;
  std::string identity;    // what tells it from the others while it stays
  std::string devicePath;  // the video device node it reads; empty for none
  std::string id;          // its stable id in device lists
  // What device lists show besides its entry's name: where its device is plugged in, what
  // drives it, and the formats it offers now (asked only when called; none when empty).
  std::string busInfo;
  std::string driver;
  std::function<std::vector<DeviceFormat>()> formats;
};
using SessionCameras = std::function<std::vector<SessionCamera>()>;
// Calls `changed` from the calling thread's event loop each time a session camera came or
// went, for as long as the watch lives; null when the session cannot be watched.
using SessionWatch = std::function<std::unique_ptr<DeviceWatch>(std::function<void()> changed)>;

// The cameras in the order a fresh list holds them: the device nodes' cameras in their order
// (one the session offers too, by its device node, taken through the session in its place),
// then the session's other cameras.
std::vector<SessionCamera> MergeCameras(std::vector<SessionCamera> nodes,
                                        std::vector<SessionCamera> session);

// The desktop session's cameras, where this build can reach a session; else none. In a sandbox
// they are reached on remotes `portal` opens, once the user allowed the camera.
SessionCameras DesktopSessionCameras(std::shared_ptr<CameraPortal> portal = {});
// Watches the desktop session's cameras come and go, on the same kind of remote.
SessionWatch DesktopSessionWatch(std::shared_ptr<CameraPortal> portal = {});

// One capture service's driver list. The cameras are looked for through `cameras`, which the
// registry and the cameras it makes borrow for their whole lives.
class DriverRegistry {
 public:
  // `session` lists the session's cameras each time the cameras are listed; none when empty.
  // `portal`, where given, is the one the listing asks in a sandbox (shared with the session's
  // remotes, so the user is asked once); else one is made when first needed. `watch`, where
  // given, watches the session's cameras for device lists.
  explicit DriverRegistry(V4l2System& cameras, SessionCameras session = {},
                          std::shared_ptr<CameraPortal> portal = {}, SessionWatch watch = {});
  ~DriverRegistry();
  DriverRegistry(const DriverRegistry&) = delete;
  DriverRegistry& operator=(const DriverRegistry&) = delete;

  // The driver installed at `index`, or null; the cameras are listed again when a device node
  // came or went. The entry lives until the list next changes.
  const DriverEntry* Find(UINT index);
  // As Find, reading the list as capGetDriverDescriptionA does: from index 0, the cameras
  // plugged in now are looked for anew.
  const DriverEntry* Describe(UINT index);
  // Puts `entry` at `index` (0 to 9); an empty entry leaves the place free. A list kept by hand
  // stops following the cameras until RestoreDefaults.
  void Set(UINT index, std::optional<DriverEntry> entry);
  // Back to the listed drivers: the cameras plugged in now, then the test pattern.
  void RestoreDefaults();
  // The index of the listed driver whose device has the stable id `id` (a camera's
  // CameraInfo::id, a session camera's id, or kTestPatternId), looked for as Find does and,
  // where there is a session, in the list made again; empty when none has.
  std::optional<UINT> IndexOf(const std::string& id);

  // The session's cameras now, for device lists: none when the portal let none through (as
  // ListingFailure then says) or there is no session.
  std::vector<SessionCamera> SessionCamerasNow();
  // Watches the session's cameras; null when there is no session to watch.
  std::unique_ptr<DeviceWatch> WatchSession(std::function<void()> changed);

  // The camera portal, where cameras are reached through it (in a sandbox, or when asked
  // to), or null: made by the first listing that needs it and kept, with the access it was
  // granted, as long as the registry.
  CameraPortal* Portal() { return portal_.get(); }
  // Why the list made last lacks the cameras the portal would give (access refused, no
  // portal on the bus), or no failure; a list kept by hand has none.
  CaptureFailure ListingFailure() const { return fixed_ ? CaptureFailure{} : listingFailure_; }

 private:
  using Entries = std::array<std::optional<DriverEntry>, kMaxDrivers>;

  void List();
  void AskCameraPortal();
  Entries& Drivers(bool rescan);

  std::shared_ptr<CameraPortal> portal_;  // made by the first listing in a sandbox
  CaptureFailure listingFailure_;         // why the portal's cameras are missing, or none
  V4l2System& cameras_;
  SessionCameras session_;
  SessionWatch watch_;
  Entries drivers_;
  bool fixed_ = false;                        // drivers were put in place by hand: no rescans
  bool listed_ = false;                       // the cameras were listed at least once
  std::vector<std::string> nodes_;            // the device nodes when the cameras were last listed
  std::vector<std::string> identities_;       // the cameras listed, in their index order
  std::array<std::string, kMaxDrivers> ids_;  // each listed driver's stable id; empty: none
};

// The test pattern's stable id in device lists.
inline constexpr const char* kTestPatternId = "lumipic:test-pattern";

// The driver at `index` in the current capture service's list, or null.
const DriverEntry* FindDriver(UINT index);

// The built-in test pattern's entry.
DriverEntry TestPatternEntry();
