/*
 * Asks a PipeWire session which video sources it has and what each offers, and turns the answers
 * into driver-list entries. Listing sources and reading modes each open a connection of their own,
 * take its lock and call Sync, so that the daemon's answers have arrived before they are used.
 * PipeWireSessionCameras joins the two: its callback lists the sources at each call, while a
 * camera's formats are asked for only when that entry's own callback runs. Between connections a
 * source is carried as a PipeWireSource and found again by its serial or, lacking one, by its node
 * name.
 */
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
  // The node's own path wins, then an object path such as "v4l2:/dev/video0", which gives
  // "/dev/video0" once the prefix is cut off.
  std::string path = node.Prop("api.v4l2.path");
  if (!path.empty()) return path;
  path = node.Prop(PW_KEY_OBJECT_PATH);
  if (path.rfind(kV4l2Prefix, 0) == 0) return path.substr(std::strlen(kV4l2Prefix));
  // The device the node belongs to knows its node.
  const std::string device = node.Prop(PW_KEY_DEVICE_ID);
  // Globals are keyed by number while the node names its device as text, so each id is turned into
  // text to compare. A node without a device id matches no number and ends with an empty path.
  for (const auto& [id, global] : globals) {
    if (global.type == PW_TYPE_INTERFACE_Device && std::to_string(id) == device) {
      return global.Prop("api.v4l2.path");
    }
  }
  return {};
}

// A property of the node, else of the device it belongs to; empty when neither has it.
std::string NodeOrDeviceProp(const PipeWireGlobal& node,
                             const std::map<std::uint32_t, PipeWireGlobal>& globals,
                             const char* key) {
  std::string value = node.Prop(key);
  if (!value.empty()) return value;
  const std::string device = node.Prop(PW_KEY_DEVICE_ID);
  for (const auto& [id, global] : globals) {
    if (global.type == PW_TYPE_INTERFACE_Device && std::to_string(id) == device) {
      return global.Prop(key);
    }
  }
  return {};
}

bool IsSourceNode(const PipeWireGlobal& global, const PipeWireSource& source) {
  if (global.type != PW_TYPE_INTERFACE_Node) return false;
  // A serial of 0 stands for a source that announced none; the node name decides then, and the
  // caller takes the first match.
  return source.serial ? global.Prop(PW_KEY_OBJECT_SERIAL) == std::to_string(source.serial)
                       : global.Prop(PW_KEY_NODE_NAME) == source.nodeName;
}

}  // namespace

std::vector<PipeWireSource> FindPipeWireSources(PipeWireRemote& remote) {
  PipeWireConnection connection(remote, "lumipic");
  if (!connection.Connected()) return {};
  std::vector<std::pair<std::uint64_t, PipeWireSource>> found;
  {
    // Held through the walk as well as the Sync, because the loop's thread changes the globals
    // when objects come and go.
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
      // Each step is a poorer name than the one before, so a source does not show up blank: a node
      // with id 57 and no names at all becomes "PipeWire camera 57".
      if (source.description.empty()) source.description = global.Prop(PW_KEY_NODE_NICK);
      if (source.description.empty()) source.description = source.nodeName;
      if (source.description.empty()) source.description = "PipeWire camera " + std::to_string(id);
      const std::string serial = global.Prop(PW_KEY_OBJECT_SERIAL);
      source.serial = serial.empty() ? 0 : std::strtoull(serial.c_str(), nullptr, 10);
      source.devicePath = DevicePathOf(global, connection.Globals());
      source.busInfo = NodeOrDeviceProp(global, connection.Globals(), "api.v4l2.cap.bus_info");
      source.driver = NodeOrDeviceProp(global, connection.Globals(), "api.v4l2.cap.driver");
      // The sort key is the serial, or the global's id where there is none, kept beside the source
      // until the sorting is done.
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

std::vector<PipeWireMode> ReadPipeWireModes(PipeWireRemote& remote, const PipeWireSource& source) {
  PipeWireConnection connection(remote, "lumipic");
  if (!connection.Connected()) return {};
  // Filled by the listener through a plain pointer while this function waits. It lives on the
  // stack, so the listener must be gone before the function returns.
  struct Query {
    pw_proxy* node = nullptr;
    spa_hook listener{};
    std::vector<PipeWireMode> modes;
  } query;
  const PipeWireConnection::Lock locked(connection);
  if (!connection.Sync(kPipeWireListingMs)) return {};
  // The source was found on an earlier connection, so its node is looked up again here. It may
  // have gone since, which leaves `query.node` null.
  for (const auto& [id, global] : connection.Globals()) {
    if (!IsSourceNode(global, source)) continue;
    query.node = static_cast<pw_proxy*>(
        pw_registry_bind(connection.Registry(), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    break;
  }
  if (!query.node) return {};
  // The listener keeps a pointer to this table instead of a copy, so the table is static. Its
  // lambda captures nothing, as a C callback must, and gets the Query through `data`.
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                 const spa_pod* param) {
      if (id == SPA_PARAM_EnumFormat) AddOfferedModes(param, &static_cast<Query*>(data)->modes);
    };
    return e;
  }();
  pw_proxy_add_object_listener(query.node, &query.listener, &events, &query);
  // This only sends the request, for all EnumFormat parameters without a filter. The answers come
  // as events, and the Sync after it returns true once the daemon has dealt with what was sent
  // before, so the modes are then complete.
  pw_node_enum_params(reinterpret_cast<pw_node*>(query.node), 0, SPA_PARAM_EnumFormat, 0,
                      UINT32_MAX, nullptr);
  const bool answered = connection.Sync(kPipeWireListingMs);
  // Needed after a timeout too: `query` is destroyed before `connection`, and a late answer would
  // write into it.
  spa_hook_remove(&query.listener);
  pw_proxy_destroy(query.node);
  // Modes that came in before a timeout are dropped, so a partial list is not taken for the whole
  // offer.
  if (!answered) {
    qCDebug(lcCamera) << "the PipeWire camera" << source.nodeName.c_str()
                      << "did not say what it offers within" << kPipeWireListingMs << "ms";
    return {};
  }
  return std::move(query.modes);
}

SessionCameras PipeWireSessionCameras(std::shared_ptr<PipeWireRemote> remote) {
  return [remote = std::move(remote)] {
    std::vector<SessionCamera> cameras;
    const std::string version = std::string("PipeWire ") + pw_get_library_version();
    for (PipeWireSource& source : FindPipeWireSources(*remote)) {
      // A node's name stays while its producer runs again; the serial does not.
      const std::string identity =
          "pipewire:" + (source.nodeName.empty() ? std::to_string(source.serial) : source.nodeName);
      // Copied out first, because `source` is moved into the factory inside the same initializer
      // that uses these.
      std::string path = source.devicePath;
      std::string name = source.description;
      std::string bus = source.busInfo;
      std::string driver = source.driver.empty() ? "pipewire" : source.driver;
      // Opens a connection when it is called, not now, so listing needs one connection however
      // many cameras there are. The captured `remote` keeps the entry usable after the listing
      // callback is gone.
      auto formats = [remote, source] {
        return DeviceFormatsOf(ReadPipeWireModes(*remote, source));
      };
      cameras.push_back({DriverEntry{std::move(name), version,
                                     [remote, source = std::move(source)] {
                                       return std::make_unique<PipeWireCamera>(remote, source);
                                     }},
                         identity, std::move(path), identity, std::move(bus), std::move(driver),
                         std::move(formats)});
    }
    return cameras;
  };
}
