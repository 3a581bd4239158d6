// What the PipeWire camera makes of the formats a node lists: exact modes from fixed values,
// lists and ranges, in the node's order, without formats that cannot be shown; and what it
// makes of formats whose bytes make no sense, as another process may send them.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/vfw/drivers/pipewire_formats.h"
#include "tests/pipewire/short_choice.h"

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
auto Rate(std::uint32_t fps, std::uint32_t denom = 1) {
  return [=](spa_pod_builder* b) { spa_pod_builder_fraction(b, fps, denom); };
}

// A parameter's bytes alone in an allocation of their own, padded to 8 bytes as a message
// brings them: a read past its end is a read past the allocation.
std::vector<std::uint8_t> Alone(const spa_pod* pod) {
  std::vector<std::uint8_t> bytes(SPA_ROUND_UP_N(SPA_POD_SIZE(pod), 8), 0);
  std::memcpy(bytes.data(), pod, SPA_POD_SIZE(pod));
  return bytes;
}
const spa_pod* AsPod(const std::vector<std::uint8_t>& bytes) {
  return reinterpret_cast<const spa_pod*>(bytes.data());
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

// The modes of the parameters, each alone in its allocation.
std::vector<PipeWireMode> ModesOf(const std::vector<Param>& params) {
  std::vector<PipeWireMode> modes;
  for (const Param& param : params) {
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    AddOfferedModes(AsPod(Alone(Build(&b, param))), &modes);
  }
  return modes;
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
  for (const Case& c : cases) EXPECT_EQ(Describe(ModesOf(c.params)), c.modes) << c.what;
}

// A node's listing that makes no sense gives the modes that do, or none.
TEST(PipeWireFormats, NonsensicalListingsGiveOnlyModesThatCanBeAskedFor) {
  struct Case {
    const char* what;
    Param param;
    std::string modes;
  };
  const Case cases[] = {
      // The count of a choice's values comes from its size less its header.
      {"a list of sizes without its header, the last bytes the node sent",
       {SPA_MEDIA_SUBTYPE_raw,
        {SPA_VIDEO_FORMAT_YUY2},
        ShortChoice(0, SPA_CHOICE_Enum, 8, SPA_TYPE_Rectangle),
        {}},
       ""},
      {"a list of rates without the header of its values",
       {SPA_MEDIA_SUBTYPE_raw,
        {SPA_VIDEO_FORMAT_YUY2},
        Size(320, 240),
        ShortChoice(8, SPA_CHOICE_Enum, 8, SPA_TYPE_Rectangle)},
       "Y320x240@, "},
      // The platform holds pictures of up to 16384 pixels a side and 512 MiB of rows.
      {"sizes past the platform's",
       {SPA_MEDIA_SUBTYPE_raw,
        {SPA_VIDEO_FORMAT_BGRx},
        Choice(SPA_CHOICE_Enum, Size(4294967295u, 4294967295u), Size(16385, 16), Size(16, 16385),
               Size(16384, 16384), Size(16384, 8192), Size(0, 480)),
        Rate(30)},
       "Y16384x8192@30, "},
      {"a motion JPEG range past the platform's",
       {SPA_MEDIA_SUBTYPE_mjpg,
        {},
        Choice(SPA_CHOICE_Range, Size(100000, 100000), Size(1, 1), Size(100000, 100000)),
        Rate(30)},
       "J160x120@30, J320x240@30, J640x480@30, J800x600@30, J1280x720@30, J1920x1080@30, "},
      // A size step offers only the common sizes on its grid.
      {"a step of sizes",
       {SPA_MEDIA_SUBTYPE_raw,
        {SPA_VIDEO_FORMAT_YUY2},
        Choice(SPA_CHOICE_Step, Size(640, 480), Size(320, 240), Size(1920, 1080), Size(320, 240)),
        Rate(30)},
       "Y640x480@30, Y320x240@30, Y1280x720@30, "},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(ModesOf({c.param})), c.modes) << c.what;
}

// Frames in no seconds are no rate to ask for; frames in many seconds are.
TEST(PipeWireFormats, RatesWithZeroDenominatorsAreLeftOut) {
  const std::vector<PipeWireMode> modes = ModesOf(
      {{SPA_MEDIA_SUBTYPE_raw,
        {SPA_VIDEO_FORMAT_YUY2},
        Size(320, 240),
        Choice(SPA_CHOICE_Enum, Rate(30, 0), Rate(30, 0), Rate(15, 1), Rate(1, 4000000000u))},
       {SPA_MEDIA_SUBTYPE_raw, {SPA_VIDEO_FORMAT_NV12}, Size(320, 240), Rate(60, 0)}});
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].rates, (std::vector<PipeWireRate>{{15, 1}, {1, 4000000000u}}));
  EXPECT_EQ(NearestRate(modes[0].rates, 1e6 / 60), (PipeWireRate{15, 1}));
  EXPECT_TRUE(modes[1].rates.empty());
}

// A list far longer than a camera's is read as far as a camera's goes, in the node's order.
TEST(PipeWireFormats, LongListsAreReadToTheirFirstValues) {
  std::vector<std::uint8_t> storage(4 << 20);
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage.data(), std::uint32_t(storage.size()));
  const std::uint32_t listed = 200000;
  const Param param{SPA_MEDIA_SUBTYPE_raw,
                    {SPA_VIDEO_FORMAT_YUY2},
                    [&](spa_pod_builder* b) {
                      spa_pod_frame frame{};
                      spa_pod_builder_push_choice(b, &frame, SPA_CHOICE_Enum, 0);
                      for (std::uint32_t i = 0; i <= listed; ++i) {
                        spa_pod_builder_rectangle(b, 16 + i % 8000, 16 + i / 8000);
                      }
                      spa_pod_builder_pop(b, &frame);
                    },
                    Rate(30)};
  std::vector<PipeWireMode> modes;
  AddOfferedModes(Build(&b, param), &modes);
  ASSERT_FALSE(modes.empty());
  EXPECT_LT(modes.size(), std::size_t(listed));
  std::size_t inOrder = 0;
  while (inOrder < modes.size() && modes[inOrder].width == 16 + inOrder) ++inOrder;
  EXPECT_EQ(inOrder, modes.size());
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

// The parser of the platform stores the node's format number into an enumeration, whatever
// it is; numbers it has no name for are read as numbers, and refused.
TEST(PipeWireFormats, NegotiatedFormatsTheDriverCannotReadFramesInAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t format, width, height;
  };
  const Case cases[] = {
      {"a format number past the enumeration's", 0x5a534b17, 320, 240},
      {"a size past the platform's", SPA_VIDEO_FORMAT_YUY2, 16385, 240},
      {"rows past the platform's", SPA_VIDEO_FORMAT_BGRx, 16384, 16384},
      {"no size", SPA_VIDEO_FORMAT_YUY2, 0, 240},
  };
  for (const Case& c : cases) {
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const PipeWireMode mode{0, SPA_MEDIA_SUBTYPE_raw, c.format, c.width, c.height, {}};
    PipeWireFormat read;
    EXPECT_FALSE(ReadNegotiatedFormat(AsPod(Alone(BuildExactFormat(&b, mode, {30, 1}))), &read))
        << c.what;
  }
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
