/*
 * Translates between the format pods of a PipeWire camera node and the modes the driver works
 * with. AddOfferedModes expands one format object into modes, a combination of layout and size
 * with its rates, and merges them into the caller's list. BuildExactFormat turns a chosen mode and
 * rate into a pod with nothing left open, and ReadNegotiatedFormat reads back what was settled.
 * Both readers pass through Showable, so a layout without a known fourcc or a size past the
 * platform's limits is not reported. NearestRate and DeviceFormatsOf work on the finished modes.
 */
#include "platform/vfw/drivers/pipewire_formats.h"

#include <linux/videodev2.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/logging.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/win32/dib.h"

namespace {

// Common sizes and rates offered inside a range, besides its default.
constexpr spa_rectangle kCommonSizes[] = {{160, 120}, {320, 240},  {640, 480},
                                          {800, 600}, {1280, 720}, {1920, 1080}};
constexpr spa_fraction kCommonRates[] = {{60, 1}, {30, 1}, {25, 1}, {15, 1},
                                         {10, 1}, {5, 1},  {1, 1}};
// What one node may list, so that its lists cost no more than a camera's: values of one
// property, modes in all, rates of one mode.
constexpr std::uint32_t kMostValues = 64;
// Checked against the caller's list, so it covers the modes of all the parameters added to that
// list, not those of one call.
constexpr std::size_t kMostModes = 1024;
constexpr std::size_t kMostRates = 64;

// The values of a property: `values` holds the default first; for a range, its ends follow.
template <typename T>
bool Values(const spa_pod* pod, std::uint32_t type, std::vector<T>* values, std::uint32_t* choice) {
  // A choice shorter than its own header would count its values from bytes past its end.
  if (spa_pod_is_choice(pod) == 0 && pod->type == SPA_TYPE_Choice) return false;
  std::uint32_t count = 0;
  const spa_pod* first = spa_pod_get_values(pod, &count, choice);
  if (!first || first->type != type || count == 0 || first->size < sizeof(T)) return false;
  const auto* body = static_cast<const std::uint8_t*>(SPA_POD_BODY_CONST(first));
  // Cleared after the checks, so a caller's vector is unchanged when the answer is false; on true
  // it holds at least one value.
  values->clear();
  for (std::uint32_t i = 0; i < std::min(count, kMostValues); ++i) {
    T value;
    std::memcpy(&value, body + std::size_t(i) * first->size, sizeof value);
    values->push_back(value);
  }
  // An enumeration lists its default again among the alternatives.
  if (*choice == SPA_CHOICE_Enum && values->size() > 1) {
    // Keeps the first of equal values, so the default stays in front: {30/1, 30/1, 15/1} becomes
    // {30/1, 15/1}. Equality is by bytes, so 30/1 and 60/2 both stay. Ranges must not go through
    // this, since their values are told apart by position and a default may equal an end.
    std::vector<T> unique;
    for (const T& value : *values) {
      if (std::none_of(unique.begin(), unique.end(), [&](const T& other) {
            return std::memcmp(&other, &value, sizeof value) == 0;
          })) {
        unique.push_back(value);
      }
    }
    *values = std::move(unique);
  }
  return true;
}

// A zero denominator counts as 0 fps, which spares the comparisons in Rates a division by zero.
double Fps(const spa_fraction& rate) { return rate.denom ? double(rate.num) / rate.denom : 0; }

// Frames of this layout and size that the platform can hold, as it holds a camera's.
bool Showable(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
  // A fourcc of 0 is FourccOfSpaFormat's answer for a layout it does not know.
  const CameraPixelFormat* layout = fourcc ? FindCameraPixelFormat(fourcc) : nullptr;
  if (!layout) return false;
  // The sides are checked first, so the byte count is worked out for bounded sides alone. JPEG
  // frames are held to the side limits but not to the byte limit.
  const bool fits = width > 0 && height > 0 && width <= std::uint32_t(kMaxDibSide) &&
                    height <= std::uint32_t(kMaxDibSide) &&
                    (layout->kind == PixelKind::Jpeg ||
                     ServiceFormatOf(*layout, width, height).bytes <= kMaxDibBytes);
  if (!fits) {
    qCDebug(lcCamera) << "a PipeWire format's size is past what the platform holds:" << width << "x"
                      << height;
  }
  return fits;
}

// The node's default comes first in the result. A property that holds no rectangles gives an empty
// list, and with it no modes.
std::vector<spa_rectangle> Sizes(const spa_pod* pod) {
  std::vector<spa_rectangle> values;
  std::uint32_t choice = SPA_CHOICE_None;
  if (!Values(pod, SPA_TYPE_Rectangle, &values, &choice)) return {};
  if (choice == SPA_CHOICE_None) return {values.front()};
  if (choice == SPA_CHOICE_Enum) return values;
  if ((choice != SPA_CHOICE_Range && choice != SPA_CHOICE_Step) || values.size() < 3) {
    return {values.front()};
  }
  // A step's fourth value is its step: only sizes on its grid are offered.
  const spa_rectangle step =
      choice == SPA_CHOICE_Step && values.size() >= 4 ? values[3] : spa_rectangle{1, 1};
  // Steps count from the minimum, not from zero: with a minimum of 160 and a step of 64, 800 is on
  // the grid (640 is ten steps) and 640 is not (480 leaves 32). The test against the minimum must
  // come first, or the unsigned subtraction would wrap.
  auto onGrid = [](std::uint32_t side, std::uint32_t from, std::uint32_t to, std::uint32_t by) {
    return side >= from && side <= to && (by <= 1 || (side - from) % by == 0);
  };
  // The default is taken without a check against the range; a common size equal to it is skipped
  // so that it is not listed twice.
  std::vector<spa_rectangle> sizes{values[0]};
  for (const spa_rectangle& size : kCommonSizes) {
    const bool inside = onGrid(size.width, values[1].width, values[2].width, step.width) &&
                        onGrid(size.height, values[1].height, values[2].height, step.height);
    if (inside && (size.width != values[0].width || size.height != values[0].height)) {
      sizes.push_back(size);
    }
  }
  return sizes;
}

// An absent or unreadable rate property gives an empty list, and the mode is then kept without
// rates.
std::vector<spa_fraction> Rates(const spa_pod* pod) {
  std::vector<spa_fraction> values;
  std::uint32_t choice = SPA_CHOICE_None;
  if (!pod || !Values(pod, SPA_TYPE_Fraction, &values, &choice)) return {};
  if (choice == SPA_CHOICE_None) return {values.front()};
  if (choice == SPA_CHOICE_Enum) return values;
  if ((choice != SPA_CHOICE_Range && choice != SPA_CHOICE_Step) || values.size() < 3) {
    return {values.front()};
  }
  // As with sizes, the default leads and common rates inside the range follow: a default of 30 in
  // a range of 5 to 30 gives 30, 25, 15, 10 and 5. Rates are compared as quotients, so a default
  // of 60/2 keeps 30/1 out, while 30000/1001 differs enough for both to be offered.
  std::vector<spa_fraction> rates{values[0]};
  for (const spa_fraction& rate : kCommonRates) {
    if (Fps(rate) >= Fps(values[1]) && Fps(rate) <= Fps(values[2]) &&
        std::abs(Fps(rate) - Fps(values[0])) > 1e-6) {
      rates.push_back(rate);
    }
  }
  return rates;
}

// False when the mode is new and there is no room for it.
bool AddMode(PipeWireMode mode, std::vector<PipeWireMode>* modes) {
  // Nodes may spread one mode's rates over several parameters, so an equal layout and size gains
  // the new rates instead of a second entry. The fourcc is enough to compare layouts, since the
  // table below gives no two SPA formats the same one.
  for (PipeWireMode& known : *modes) {
    if (known.fourcc == mode.fourcc && known.width == mode.width && known.height == mode.height) {
      for (const PipeWireRate& rate : mode.rates) {
        // Rates past the limit are dropped without a word; the result is still true because the
        // mode itself is listed.
        if (known.rates.size() < kMostRates &&
            std::find(known.rates.begin(), known.rates.end(), rate) == known.rates.end()) {
          known.rates.push_back(rate);
        }
      }
      return true;
    }
  }
  // Comes after the search, so a full list still takes new rates for modes it already has.
  if (modes->size() >= kMostModes) return false;
  modes->push_back(std::move(mode));
  return true;
}

}  // namespace

// Answers 0 for a format outside the table, which Showable then refuses. V4L2's names do not all
// follow memory order: BGRx pairs with XBGR32, whose bytes are also B, G, R, x.
std::uint32_t FourccOfSpaFormat(std::uint32_t spaFormat) {
  // Each SPA name spells the bytes in memory order.
  static constexpr std::pair<std::uint32_t, std::uint32_t> kTable[] = {
      {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},   {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
      {SPA_VIDEO_FORMAT_YVYU, V4L2_PIX_FMT_YVYU},   {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420},
      {SPA_VIDEO_FORMAT_YV12, V4L2_PIX_FMT_YVU420}, {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
      {SPA_VIDEO_FORMAT_NV21, V4L2_PIX_FMT_NV21},   {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},
      {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},   {SPA_VIDEO_FORMAT_BGRx, V4L2_PIX_FMT_XBGR32},
      {SPA_VIDEO_FORMAT_BGRA, V4L2_PIX_FMT_ABGR32}, {SPA_VIDEO_FORMAT_RGBx, V4L2_PIX_FMT_RGBX32},
      {SPA_VIDEO_FORMAT_RGBA, V4L2_PIX_FMT_RGBA32}, {SPA_VIDEO_FORMAT_xRGB, V4L2_PIX_FMT_XRGB32},
      {SPA_VIDEO_FORMAT_ARGB, V4L2_PIX_FMT_ARGB32}, {SPA_VIDEO_FORMAT_xBGR, V4L2_PIX_FMT_BGRX32},
      {SPA_VIDEO_FORMAT_ABGR, V4L2_PIX_FMT_BGRA32}, {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY},
  };
  for (const auto& [spa, fourcc] : kTable) {
    if (spa == spaFormat) return fourcc;
  }
  return 0;
}

// Two layouts, two sizes and three rates in one parameter become four modes of three rates each,
// if Showable accepts them. May be called once for each parameter with the same list, which it
// adds to and never clears.
void AddOfferedModes(const spa_pod* param, std::vector<PipeWireMode>* modes) {
  if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return;
  std::uint32_t mediaType = 0, subtype = 0;
  if (spa_format_parse(param, &mediaType, &subtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) {
    return;
  }
  if (subtype != SPA_MEDIA_SUBTYPE_raw && subtype != SPA_MEDIA_SUBTYPE_mjpg) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* formatProp =
      spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_format);
  const spa_pod_prop* sizeProp = spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_size);
  const spa_pod_prop* rateProp =
      spa_pod_object_find_prop(object, nullptr, SPA_FORMAT_VIDEO_framerate);
  if (!sizeProp) return;
  // The single 0 gives MJPEG, which has no raw format, one pass through the loop below; for raw
  // video Values replaces it.
  std::vector<std::uint32_t> formats{0};
  if (subtype == SPA_MEDIA_SUBTYPE_raw) {
    std::uint32_t choice = SPA_CHOICE_None;
    if (!formatProp || !Values(&formatProp->value, SPA_TYPE_Id, &formats, &choice)) return;
    // Only a list means alternatives; a lone value is the one format.
    if (choice != SPA_CHOICE_None && choice != SPA_CHOICE_Enum) formats.resize(1);
  }
  const std::vector<spa_rectangle> sizes = Sizes(&sizeProp->value);
  std::vector<spa_fraction> rates = Rates(rateProp ? &rateProp->value : nullptr);
  bool full = false;
  for (std::uint32_t spaFormat : formats) {
    const std::uint32_t fourcc =
        subtype == SPA_MEDIA_SUBTYPE_mjpg ? V4L2_PIX_FMT_MJPEG : FourccOfSpaFormat(spaFormat);
    for (const spa_rectangle& size : sizes) {
      if (!Showable(fourcc, size.width, size.height)) continue;
      PipeWireMode mode{fourcc, subtype, spaFormat, size.width, size.height, {}};
      for (const spa_fraction& rate : rates) {
        // Frames in no seconds (a zero denominator) is no rate to ask for.
        if (rate.denom) mode.rates.push_back({rate.num, rate.denom});
      }
      // The loop goes on after a refusal, since a later combination may still add rates to a known
      // mode. The flag keeps the log to one line a call.
      if (!AddMode(std::move(mode), modes)) full = true;
    }
  }
  if (full) {
    qCDebug(lcCamera) << "the PipeWire node lists more than" << kMostModes
                      << "modes: the rest are left out";
  }
}

// The values are plain ones, not choices, so the pod stands for exactly one format. It lies in the
// builder's buffer, which must outlive its use, and is null when that buffer was too small. A
// variable rate is passed on as 0/1.
const spa_pod* BuildExactFormat(spa_pod_builder* builder, const PipeWireMode& mode,
                                PipeWireRate rate) {
  spa_pod_frame frame{};
  spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(builder, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(builder, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(builder, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(builder, mode.subtype);
  // MJPEG modes carry a spaFormat of 0, which must not be sent as if it were a raw layout.
  if (mode.subtype == SPA_MEDIA_SUBTYPE_raw) {
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(builder, mode.spaFormat);
  }
  spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_rectangle(builder, mode.width, mode.height);
  spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_fraction(builder, rate.num, rate.denom);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}

// Reads into a local and assigns at the end, so the caller's format is unchanged when the answer
// is false.
bool ReadNegotiatedFormat(const spa_pod* param, PipeWireFormat* format) {
  std::uint32_t mediaType = 0, subtype = 0;
  if (!param || spa_format_parse(param, &mediaType, &subtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video) {
    return false;
  }
  PipeWireFormat read;
  read.mode.subtype = subtype;
  spa_rectangle size{};
  spa_fraction rate{0, 1};
  if (subtype == SPA_MEDIA_SUBTYPE_raw) {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return false;
    // The parser stores whatever number the node sent into an enumeration: read it as the
    // number it is, since most are no name of the enumeration's.
    static_assert(sizeof info.format == sizeof read.mode.spaFormat);
    std::memcpy(&read.mode.spaFormat, &info.format, sizeof read.mode.spaFormat);
    read.mode.fourcc = FourccOfSpaFormat(read.mode.spaFormat);
    size = info.size;
    rate = info.framerate;
  } else if (subtype == SPA_MEDIA_SUBTYPE_mjpg) {
    spa_video_info_mjpg info{};
    if (spa_format_video_mjpg_parse(param, &info) < 0) return false;
    read.mode.fourcc = V4L2_PIX_FMT_MJPEG;
    size = info.size;
    rate = info.framerate;
  } else {
    return false;
  }
  // A raw format missing from the table has a fourcc of 0 by now and fails here too.
  if (!Showable(read.mode.fourcc, size.width, size.height)) return false;
  read.mode.width = size.width;
  read.mode.height = size.height;
  // Keeps the denominator from being zero for whoever divides by it, as the Format dialog's rate
  // text does: 30/0 is read as 30/1.
  read.rate = {rate.num, rate.denom ? rate.denom : 1};
  read.mode.rates = {read.rate};
  *format = std::move(read);
  return true;
}

// Compares the time between frames, not frames a second: for 40000 µs, 30 fps (about 33333) is
// nearer than 15 fps (about 66667). On a tie the earlier rate stays. Variable rates are passed
// over, but when there is nothing else the first one is returned; an empty list gives a default
// rate.
PipeWireRate NearestRate(const std::vector<PipeWireRate>& rates, double intervalUs) {
  PipeWireRate best = rates.empty() ? PipeWireRate{} : rates.front();
  // Negative means that no fixed rate has been seen yet, so the first one is taken whatever its
  // distance.
  double bestDistance = -1;
  for (const PipeWireRate& rate : rates) {
    if (!rate.num) continue;
    const double distance = std::abs(rate.IntervalUs() - intervalUs);
    if (bestDistance < 0 || distance < bestDistance) {
      best = rate;
      bestDistance = distance;
    }
  }
  return best;
}

// Gives one entry for each fixed rate of a mode, so a mode with three of them appears three times.
std::vector<DeviceFormat> DeviceFormatsOf(const std::vector<PipeWireMode>& modes) {
  std::vector<DeviceFormat> formats;
  for (const PipeWireMode& mode : modes) {
    bool listed = false;
    for (const PipeWireRate& rate : mode.rates) {
      // Turned over, a variable rate would put a zero in the denominator.
      if (!rate.num || !rate.denom) continue;
      // Seconds a frame: the rate's fraction upside down.
      formats.push_back({mode.fourcc, mode.width, mode.height, rate.denom, rate.num});
      listed = true;
    }
    // A mode without a fixed rate still gets one entry, with 0 and 0 for its interval, so that its
    // size and layout are not lost.
    if (!listed) formats.push_back({mode.fourcc, mode.width, mode.height, 0, 0});
  }
  return formats;
}
