// The installed capture drivers, at indices 0 to 9: cameras first, then the test pattern.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/vfw/capture_driver.h"
#include "platform/win32/win_types.h"

constexpr UINT kMaxDrivers = 10;

struct DriverEntry {
  std::string name;
  std::string version;
  // Makes a new instance of the driver for one capture window.
  std::function<std::unique_ptr<CaptureDriver>()> create;
};

// The driver installed at `index`, or null.
const DriverEntry* FindDriver(UINT index);

// The built-in test pattern's entry.
DriverEntry TestPatternEntry();
// Puts `entry` at `index` (0 to 9); an empty entry leaves the place free.
void SetDriver(UINT index, std::optional<DriverEntry> entry);
// Back to the listed drivers: the cameras plugged in now, then the test pattern; lists kept
// by hand (SetDriver) stop following the cameras until then.
void RestoreDefaultDrivers();
