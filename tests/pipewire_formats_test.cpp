// What the PipeWire camera makes of the formats a node lists: exact modes from fixed values,
// lists and ranges, in the node's order, without formats that cannot be shown.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/vfw/drivers/pipewire_formats.h"

namespace {

// One EnumFormat parameter: `formats` (a list when more than one), then a size and a rate
// property each written by its builder.
struct Param {
  std::uint32_t subtype = SPA_MEDIA_SUBTYPE_raw;
  std::vector<std::uint32_t> formats;
  std::function<void(spa_pod_builder*)> size, rate;
};

const spa_pod* Build(spa_pod_builder* b, const Param& param) {
  spa_pod_frame object{}, choice{};
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, param.subtype);
  if (!param.formats.empty()) {
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    if (param.formats.size() > 1) spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
    if (param.formats.size() > 1) spa_pod_builder_id(b, param.formats[0]);
    for (std::uint32_t format : param.formats) spa_pod_builder_id(b, format);
    if (param.formats.size() > 1) spa_pod_builder_pop(b, &choice);
  }
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  param.size(b);
  if (param.rate) {
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    param.rate(b);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

auto Size(std::uint32_t w, std::uint32_t h) {
  return [=](spa_pod_builder* b) { spa_pod_builder_rectangle(b, w, h); };
}
auto Rate(std::uint32_t fps) {
  return [=](spa_pod_builder* b) { spa_pod_builder_fraction(b, fps, 1); };
}
// A choice of `kind` whose values the builders write, the first being the default.
template <typename... Writers>
auto Choice(std::uint32_t kind, Writers... writers) {
  return [=](spa_pod_builder* b) {
    spa_pod_frame frame{};
    spa_pod_builder_push_choice(b, &frame, kind, 0);
    (writers(b), ...);
    spa_pod_builder_pop(b, &frame);
  };
}

// "Y640x480@30,15, " for each mode: Y for YUY2, N for NV12, J for motion JPEG.
std::string Describe(const std::vector<PipeWireMode>& modes) {
  std::string text;
  for (const PipeWireMode& mode : modes) {
    text += mode.fourcc == V4L2_PIX_FMT_MJPEG ? 'J' : mode.fourcc == V4L2_PIX_FMT_NV12 ? 'N' : 'Y';
    text += std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@";
    for (const PipeWireRate& rate : mode.rates) {
      text += (rate.num == mode.rates.front().num ? "" : ",") + std::to_string(rate.num);
    }
    text += ", ";
  }
  return text;
}

TEST(PipeWireFormats, NodeListingsBecomeExactModes) {
  struct Case {
    const char* what;
    std::vector<Param> params;
    std::string modes;
  };
  const Case cases[] = {
      {"fixed values",
       {{SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_YUY2}, Size(640, 480), Rate(30)}},
       "Y640x480@30, "},
      {"lists of formats, sizes and rates (the default listed again)",
       {{SPA_MEDIA_SUBTYPE_raw,
         {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_YUY2},
         Choice(SPA_CHOICE_Enum, Size(320, 240), Size(320, 240), Size(160, 120)),
         Choice(SPA_CHOICE_Enum, Rate(15), Rate(30), Rate(15))}},
       "N320x240@15,30, N160x120@15,30, Y320x240@15,30, Y160x120@15,30, "},
      {"ranges give their default and the common values inside",
       {{SPA_MEDIA_SUBTYPE_mjpg,
         {},
         Choice(SPA_CHOICE_Range, Size(640, 480), Size(300, 200), Size(800, 600)),
         Choice(SPA_CHOICE_Range, Rate(30), Rate(10), Rate(30))}},
       "J640x480@30,25,15,10, J320x240@30,25,15,10, J800x600@30,25,15,10, "},
      {"the rates of a mode listed twice are merged; formats that cannot be shown are left out",
       {{SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_YUY2}, Size(320, 240), Rate(30)},
        {SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_I420_10LE}, Size(320, 240), Rate(30)},
        {SPA_MEDIA_SUBTYPE_h264, {}, Size(320, 240), Rate(30)},
        {SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_YUY2}, Size(320, 240), Rate(5)}},
       "Y320x240@30,5, "},
      {"no rate: a variable one",
       {{SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_YUY2}, Size(320, 240), {}}},
       "Y320x240@, "},
  };
  for (const Case& c : cases) {
    std::vector<PipeWireMode> modes;
    for (const Param& param : c.params) {
      std::uint8_t storage[1024];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, storage, sizeof storage);
      AddOfferedModes(Build(&b, param), &modes);
    }
    EXPECT_EQ(Describe(modes), c.modes) << c.what;
  }
}

TEST(PipeWireFormats, ExactFormatReadsBackAsTheModeAsked) {
  const PipeWireMode asked{
      V4L2_PIX_FMT_NV12, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, 320, 240, {}};
  std::uint8_t storage[512];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  PipeWireFormat read;
  ASSERT_TRUE(ReadNegotiatedFormat(BuildExactFormat(&b, asked, {15, 1}), &read));
  EXPECT_EQ(read.mode.fourcc, asked.fourcc);
  EXPECT_EQ(read.mode.width, 320u);
  EXPECT_EQ(read.mode.height, 240u);
  EXPECT_EQ(read.rate, (PipeWireRate{15, 1}));
}

TEST(PipeWireFormats, NearestRateSkipsVariableRates) {
  const std::vector<PipeWireRate> rates{{0, 1}, {30, 1}, {15, 1}, {5, 1}};
  EXPECT_EQ(NearestRate(rates, 1e6 / 14), (PipeWireRate{15, 1}));
  EXPECT_EQ(NearestRate(rates, 1e6), (PipeWireRate{5, 1}));
  EXPECT_EQ(NearestRate({{0, 1}}, 1e6), (PipeWireRate{0, 1}));
}

// Device lists show each mode at each rate as seconds a frame; a mode with only a variable
// rate, or none, once at any rate.
TEST(PipeWireFormats, DeviceFormatsListEachModeAtEachRate) {
  const std::vector<PipeWireMode> modes{
      {V4L2_PIX_FMT_YUYV,
       SPA_MEDIA_SUBTYPE_raw,
       SPA_VIDEO_FORMAT_YUY2,
       640,
       480,
       {{30, 1}, {30000, 1001}}},
      {V4L2_PIX_FMT_MJPEG, SPA_MEDIA_SUBTYPE_mjpg, 0, 320, 240, {{0, 1}}},
      {V4L2_PIX_FMT_NV12, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, 160, 120, {}},
  };
  const std::vector<DeviceFormat> expected{
      {V4L2_PIX_FMT_YUYV, 640, 480, 1, 30},
      {V4L2_PIX_FMT_YUYV, 640, 480, 1001, 30000},
      {V4L2_PIX_FMT_MJPEG, 320, 240, 0, 0},
      {V4L2_PIX_FMT_NV12, 160, 120, 0, 0},
  };
  EXPECT_EQ(DeviceFormatsOf(modes), expected);
}

}  // namespace
