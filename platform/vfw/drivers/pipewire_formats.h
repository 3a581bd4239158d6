// What a PipeWire video node offers, as exact modes: one pixel format, one size and the frame
// rates at it. PipeWire converts no video, so a consumer asks for one of these as it stands.
// Pixel formats are named by their V4L2 codes, so the camera's table of layouts and its
// converters serve PipeWire frames as they serve a camera's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vfw/device_format.h"

struct spa_pod;
struct spa_pod_builder;

struct PipeWireRate {
  std::uint32_t num = 0, denom = 1;  // frames per second, as a fraction
  bool operator==(const PipeWireRate&) const = default;
  // Microseconds a frame; 0 for a variable rate.
  double IntervalUs() const { return num ? 1e6 * denom / num : 0; }
};

struct PipeWireMode {
  std::uint32_t fourcc = 0;     // the layout of the frames, as a V4L2 pixel format code
  std::uint32_t subtype = 0;    // SPA_MEDIA_SUBTYPE_raw or _mjpg
  std::uint32_t spaFormat = 0;  // SPA_VIDEO_FORMAT_* of raw frames
  std::uint32_t width = 0, height = 0;
  std::vector<PipeWireRate> rates;  // in the node's order, its default first
};

// The V4L2 code of a raw SPA_VIDEO_FORMAT_*, 0 when the frames cannot be shown.
std::uint32_t FourccOfSpaFormat(std::uint32_t spaFormat);

// Adds the exact modes one EnumFormat parameter lists to `modes` (choices are spread out; a
// range gives its default and the common values inside it), keeping the node's order and
// merging rates of a mode listed already. Modes whose frames cannot be shown are left out.
void AddOfferedModes(const spa_pod* param, std::vector<PipeWireMode>* modes);

// One exact format to ask a node for.
const spa_pod* BuildExactFormat(spa_pod_builder* builder, const PipeWireMode& mode,
                                PipeWireRate rate);

// What a stream was given, read from its Format parameter; false when it is not video this
// driver reads.
struct PipeWireFormat {
  PipeWireMode mode;
  PipeWireRate rate;
};
bool ReadNegotiatedFormat(const spa_pod* param, PipeWireFormat* format);

// The rate among `rates` nearest to `intervalUs` (variable rates only when nothing else).
PipeWireRate NearestRate(const std::vector<PipeWireRate>& rates, double intervalUs);

// The modes as device lists show formats: one for each mode at each of its rates, in the
// node's order; a mode without a rate is listed once, at any rate.
std::vector<DeviceFormat> DeviceFormatsOf(const std::vector<PipeWireMode>& modes);
