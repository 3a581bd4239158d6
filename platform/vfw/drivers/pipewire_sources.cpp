#include "platform/vfw/drivers/pipewire_sources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/drivers/pipewire_connection.h"

namespace {

constexpr const char* kV4l2Prefix = "v4l2:";

// The video device node a source reads, when the session drives one.
std::string DevicePathOf(const PipeWireGlobal& node,
                         const std::map<std::uint32_t, PipeWireGlobal>& globals) {
  std::string path = node.Prop("api.v4l2.path");
  if (!path.empty()) return path;
  path = node.Prop(PW_KEY_OBJECT_PATH);
  if (path.rfind(kV4l2Prefix, 0) == 0) return path.substr(std::strlen(kV4l2Prefix));
  // The device the node belongs to knows its node.
  const std::string device = node.Prop(PW_KEY_DEVICE_ID);
  for (const auto& [id, global] : globals) {
    if (global.type == PW_TYPE_INTERFACE_Device && std::to_string(id) == device) {
      return global.Prop("api.v4l2.path");
    }
  }
  return {};
}

}  // namespace

std::vector<PipeWireSource> FindPipeWireSources(PipeWireRemote& remote) {
  PipeWireConnection connection(remote, "lumipic");
  if (!connection.Connected()) return {};
  std::vector<std::pair<std::uint64_t, PipeWireSource>> found;
  {
    const PipeWireConnection::Lock locked(connection);
    if (!connection.Sync(kPipeWireListingMs)) {
      qCWarning(lcCamera) << "the PipeWire session did not list its objects within"
                          << kPipeWireListingMs << "ms";
      return {};
    }
    for (const auto& [id, global] : connection.Globals()) {
      if (global.type != PW_TYPE_INTERFACE_Node ||
          global.Prop(PW_KEY_MEDIA_CLASS) != "Video/Source") {
        continue;
      }
      PipeWireSource source;
      source.nodeName = global.Prop(PW_KEY_NODE_NAME);
      source.description = global.Prop(PW_KEY_NODE_DESCRIPTION);
      if (source.description.empty()) source.description = global.Prop(PW_KEY_NODE_NICK);
      if (source.description.empty()) source.description = source.nodeName;
      if (source.description.empty()) source.description = "PipeWire camera " + std::to_string(id);
      const std::string serial = global.Prop(PW_KEY_OBJECT_SERIAL);
      source.serial = serial.empty() ? 0 : std::strtoull(serial.c_str(), nullptr, 10);
      source.devicePath = DevicePathOf(global, connection.Globals());
      found.emplace_back(source.serial ? source.serial : id, std::move(source));
    }
  }
  // Serials grow with each object made: the oldest source comes first.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PipeWireSource> sources;
  for (auto& [order, source] : found) sources.push_back(std::move(source));
  return sources;
}

SessionCameras PipeWireSessionCameras(std::shared_ptr<PipeWireRemote> remote) {
  return [remote = std::move(remote)] {
    std::vector<SessionCamera> cameras;
    const std::string version = std::string("PipeWire ") + pw_get_library_version();
    for (PipeWireSource& source : FindPipeWireSources(*remote)) {
      // A node's name stays while its producer runs again; the serial does not.
      const std::string identity =
          "pipewire:" + (source.nodeName.empty() ? std::to_string(source.serial) : source.nodeName);
      std::string path = source.devicePath;
      std::string name = source.description;
      cameras.push_back({DriverEntry{std::move(name), version,
                                     [remote, source = std::move(source)] {
                                       return std::make_unique<PipeWireCamera>(remote, source);
                                     }},
                         identity, std::move(path), identity});
    }
    return cameras;
  };
}
