#include "platform/vfw/drivers/udev_watch.h"

#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/logging.h"

namespace {

class UdevWatch final : public DeviceWatch {
 public:
  UdevWatch(udev* context, udev_monitor* monitor, std::function<void()> changed)
      : context_(context),
        monitor_(monitor),
        changed_(std::move(changed)),
        notifier_(udev_monitor_get_fd(monitor), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Receive(); });
  }
  ~UdevWatch() override {
    notifier_.setEnabled(false);
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }

 private:
  // Takes every event waiting, then tells of them once: a camera brings several nodes at once.
  void Receive() {
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(device);
      qCDebug(lcCamera) << "device event" << (action ? action : "?")
                        << udev_device_get_syspath(device);
      any = true;
      udev_device_unref(device);
    }
    if (!any || !changed_) return;
    // The call may destroy this watch: it runs on a copy, and nothing of the watch is touched
    // after it.
    const std::function<void()> changed = changed_;
    changed();
  }

  udev* context_;
  udev_monitor* monitor_;
  std::function<void()> changed_;
  QSocketNotifier notifier_;
};

// Events from the device manager come once it has set the node up (permissions, links); where
// none runs, the kernel's own are all there is.
const char* DefaultSource() { return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

}  // namespace

std::unique_ptr<DeviceWatch> WatchVideoNodes(std::function<void()> changed, const char* subsystem,
                                             const char* source) {
  if (!source) source = DefaultSource();
  udev* context = udev_new();
  if (!context) {
    qCWarning(lcCamera) << "device changes are not watched: no udev context:" << strerror(errno);
    return nullptr;
  }
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
  if (!monitor) {
    qCWarning(lcCamera) << "device changes are not watched: no" << source
                        << "monitor:" << strerror(errno);
    udev_unref(context);
    return nullptr;
  }
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem, nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
    qCWarning(lcCamera) << "device changes are not watched: the" << source
                        << "monitor cannot receive:" << strerror(errno);
    udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
  }
  return std::make_unique<UdevWatch>(context, monitor, std::move(changed));
}
