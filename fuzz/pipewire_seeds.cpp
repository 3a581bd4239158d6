// Writes the seeds of the PipeWire fuzz target into the folder it is given: what a node sends
// for the formats the driver shows (YUY2, NV12, RGB and motion JPEG, as fixed values, lists,
// ranges and steps), a few controls with their values, and frames in the negotiated format.
// Each seed is a run of records: a kind byte, a 16-bit little-endian length, the bytes.
// Usage: pipewire_seeds FOLDER (the checkout's is fuzz/corpus/pipewire).
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The order is part of the seed format: each value goes out as a record's kind byte, 0 for
// kEnumFormat up to 5 for kFrame, so moving one changes what seeds already written mean.
enum Kind : std::uint8_t { kEnumFormat, kFormat, kPropInfo, kProps, kBlock, kFrame };

// Gathers records in memory in the order of the calls; nothing reaches the disk before Write.
// Blocks come before the Frame that hands them over.
class Seed {
 public:
  // The length field has 16 bits, so `size` must stay at or below 65535. The largest block record
  // here is 1760 bytes, 0x06E0, and its length goes out as E0, then 06.
  void Add(Kind kind, const void* bytes, std::size_t size) {
    bytes_.push_back(kind);
    bytes_.push_back(std::uint8_t(size));
    bytes_.push_back(std::uint8_t(size >> 8));
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), from, from + size);
  }
  // SPA_POD_SIZE counts the pod's 8-byte header as well as its body. The bytes are copied, so the
  // builder that holds the pod may go afterwards. The pod must have fitted that builder, since
  // spa_pod_builder_pop returns null for one that did not.
  void Add(Kind kind, const spa_pod* pod) { Add(kind, pod, SPA_POD_SIZE(pod)); }
  // A block: its chunk, then `size` mapped bytes of a pattern.
  void Block(std::uint32_t offset, std::uint32_t used, std::int32_t stride, std::size_t size) {
    // Sixteen bytes of chunk come first: offset, used, stride and flags, four bytes each in the
    // machine's own byte order, unlike the record length, which is little-endian by construction.
    std::vector<std::uint8_t> block(16 + size);
    const std::int32_t flags = 0;
    std::memcpy(&block[0], &offset, 4);
    std::memcpy(&block[4], &used, 4);
    std::memcpy(&block[8], &stride, 4);
    std::memcpy(&block[12], &flags, 4);
    // The product wraps at 256: byte 36 is 252 and byte 37 is 3. As 7 is odd, the pattern repeats
    // only after 256 bytes.
    for (std::size_t i = 0; i < size; ++i) block[16 + i] = std::uint8_t(i * 7);
    Add(kBlock, block.data(), block.size());
  }
  // Hands the blocks over with a header stamped `pts`, arriving at `nowNs`; the driver asked
  // for frames `intervalUs` apart.
  void Frame(std::int64_t pts, std::uint64_t seq, std::int64_t nowNs, std::uint32_t intervalUs) {
    // 8 + 8 + 8 + 4 bytes, packed by hand: a struct of these fields would usually be padded to 32
    // bytes.
    std::uint8_t record[28];
    std::memcpy(&record[0], &pts, 8);
    std::memcpy(&record[8], &seq, 8);
    std::memcpy(&record[16], &nowNs, 8);
    std::memcpy(&record[24], &intervalUs, 4);
    Add(kFrame, record, sizeof record);
  }
  bool Write(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes_.data(), 1, bytes_.size(), file) == bytes_.size();
    // fclose comes first in the test so that the file is closed even after a short write. Its
    // result counts too, because buffered bytes may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A builder over storage of its own, for one pod at a time.
class Builder {
 public:
  // The spa builder keeps a pointer into storage_, so a Builder must stay where it was made, and a
  // pod built in it lives no longer than it does.
  Builder() { spa_pod_builder_init(&builder_, storage_, sizeof storage_); }
  spa_pod_builder* operator->() { return &builder_; }
  spa_pod_builder* get() { return &builder_; }

 private:
  // Pods are laid out on 8-byte boundaries. No overflow callback is set, so the storage does not
  // grow: a pod has to fit into 4096 bytes.
  alignas(8) std::uint8_t storage_[4096];
  spa_pod_builder builder_{};
};

// An object of `type` with the properties `args` (as spa_pod_builder_add takes them).
template <typename... Args>
const spa_pod* Object(spa_pod_builder* b, std::uint32_t type, std::uint32_t id, Args... args) {
  spa_pod_frame frame{};
  spa_pod_builder_push_object(b, &frame, type, id);
  // The final 0 ends the list: spa_pod_builder_add reads property keys until it meets one.
  spa_pod_builder_add(b, args..., 0);
  // The pop completes the object's header with its final size and returns its start inside the
  // builder's storage.
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

// The negotiated format, with a whole number of frames a second. For motion JPEG `format` is
// ignored and no format property is written, so callers may pass 0.
const spa_pod* Format(Builder& b, std::uint32_t subtype, std::uint32_t format, std::uint32_t width,
                      std::uint32_t height, std::uint32_t fps) {
  const spa_rectangle size{width, height};
  const spa_fraction rate{fps, 1};
  if (subtype == SPA_MEDIA_SUBTYPE_mjpg) {
    return Object(b.get(), SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
                  SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(subtype),
                  SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                  SPA_POD_Fraction(&rate));
  }
  return Object(b.get(), SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(subtype),
                SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size,
                SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate));
}

// Describes six properties, each in a PropInfo of its own, then sends one Props object with values
// for five of them; SPA_PROP_START_CUSTOM + 3 gets none.
void AddControls(Seed& seed) {
  {
    Builder b;
    seed.Add(kPropInfo, Object(b.get(), SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo,
                               SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_brightness),
                               SPA_PROP_INFO_description, SPA_POD_String("Brightness"),
                               SPA_PROP_INFO_type, SPA_POD_CHOICE_RANGE_Int(0, -64, 64)));
  }
  {
    Builder b;
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(b.get(), &object, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
    // The 0 ends this call's list only; the object stays open for the property added by hand
    // below.
    spa_pod_builder_add(b.get(), SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_contrast),
                        SPA_PROP_INFO_name, SPA_POD_String("Contrast"), 0);
    // Writes just the key and its flags. The next pod built becomes the value, so nothing may come
    // between this and the choice.
    spa_pod_builder_prop(b.get(), SPA_PROP_INFO_type, 0);
    spa_pod_builder_push_choice(b.get(), &choice, SPA_CHOICE_Step, 0);
    // A step choice reads its values by position: default 32, least 0, most 100, step 2.
    for (std::int32_t value : {32, 0, 100, 2}) spa_pod_builder_int(b.get(), value);
    // Frames close innermost first: the choice before the object around it.
    spa_pod_builder_pop(b.get(), &choice);
    seed.Add(kPropInfo, static_cast<const spa_pod*>(spa_pod_builder_pop(b.get(), &object)));
  }
  {
    Builder b;
    seed.Add(kPropInfo, Object(b.get(), SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo,
                               SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_START_CUSTOM + 1),
                               SPA_PROP_INFO_description, SPA_POD_String("White Balance, Auto"),
                               SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(true)));
  }
  {
    // A list with its labels: a struct of value and label pairs.
    Builder b;
    spa_pod_frame object{}, labels{};
    spa_pod_builder_push_object(b.get(), &object, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
    // The count of 4 includes the default: 1 is the default, then 0, 1 and 2 are the alternatives.
    spa_pod_builder_add(b.get(), SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_START_CUSTOM + 2),
                        SPA_PROP_INFO_description, SPA_POD_String("Power Line Frequency"),
                        SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(4, 1, 0, 1, 2), 0);
    spa_pod_builder_prop(b.get(), SPA_PROP_INFO_labels, 0);
    spa_pod_builder_push_struct(b.get(), &labels);
    const char* names[] = {"Disabled", "50 Hz", "60 Hz"};
    // `value` is both the number written and the index of its label, so `names` must follow the
    // alternatives above: the default, 1, is "50 Hz".
    for (std::int32_t value = 0; value < 3; ++value) {
      spa_pod_builder_int(b.get(), value);
      spa_pod_builder_string(b.get(), names[value]);
    }
    spa_pod_builder_pop(b.get(), &labels);
    seed.Add(kPropInfo, static_cast<const spa_pod*>(spa_pod_builder_pop(b.get(), &object)));
  }
  {
    // A float control, which the driver leaves out, and a property of the node's parameters.
    Builder b;
    seed.Add(kPropInfo, Object(b.get(), SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo,
                               SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_volume), SPA_PROP_INFO_type,
                               SPA_POD_CHOICE_RANGE_Float(1.0f, 0.0f, 2.0f)));
    Builder c;
    seed.Add(kPropInfo,
             Object(c.get(), SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
                    SPA_POD_Id(SPA_PROP_START_CUSTOM + 3), SPA_PROP_INFO_type, SPA_POD_Int(5),
                    SPA_PROP_INFO_params, SPA_POD_Bool(true)));
  }
  Builder b;
  // Each value differs from the default described above and lies within its limits: contrast, for
  // example, goes from 32 to 40, which is on its step of 2.
  seed.Add(kProps, Object(b.get(), SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_brightness,
                          SPA_POD_Int(-10), SPA_PROP_contrast, SPA_POD_Int(40),
                          SPA_PROP_START_CUSTOM + 1, SPA_POD_Bool(false), SPA_PROP_START_CUSTOM + 2,
                          SPA_POD_Int(2), SPA_PROP_volume, SPA_POD_Float(0.5f)));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a seed could not be written, 0 otherwise. The folder must
// exist, since fopen does not create it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // Five seconds in nanoseconds, too large for 32 bits.
  const std::int64_t now = 5000000000;
  bool written = true;

  {
    // YUY2 at fixed values, and frames of it with and without row padding.
    Seed seed;
    Builder b;
    const spa_rectangle size{640, 480};
    const spa_fraction rate{30, 1};
    seed.Add(kEnumFormat,
             Object(b.get(), SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                    SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                    SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                    SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size,
                    SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    Builder f;
    // Far smaller than the 640x480 offered: a YUY2 frame takes 1536 bytes instead of 614400, which
    // a record's length could not hold.
    seed.Add(kFormat, Format(f, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, 32, 24, 30));
    seed.Block(0, 32 * 2 * 24, 64, 32 * 2 * 24);
    seed.Frame(now, 1, now + 1000, 33333);
    // Rows of 72 bytes, 64 of them picture, starting 16 bytes in; offset and used bytes together
    // fill the 1744 mapped ones exactly.
    seed.Block(16, 72 * 24, 72, 72 * 24 + 16);
    seed.Frame(now + 33333333, 2, now + 33334000, 33333);
    // `&=` does not short-circuit, so a failed seed is remembered while the later ones are still
    // written.
    written &= seed.Write(folder + "/yuy2_fixed");
  }
  {
    // Lists of formats, sizes and rates (each list's default again among its values).
    Seed seed;
    Builder b;
    const spa_rectangle sizes[] = {{320, 240}, {320, 240}, {160, 120}};
    const spa_fraction rates[] = {{30, 1}, {30, 1}, {15, 1}, {30000, 1001}};
    seed.Add(kEnumFormat,
             Object(b.get(), SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                    SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                    SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                    SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2,
                                           SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_RGB),
                    SPA_FORMAT_VIDEO_size,
                    SPA_POD_CHOICE_ENUM_Rectangle(3, &sizes[0], &sizes[1], &sizes[2]),
                    SPA_FORMAT_VIDEO_framerate,
                    SPA_POD_CHOICE_ENUM_Fraction(4, &rates[0], &rates[1], &rates[2], &rates[3])));
    Builder f;
    seed.Add(kFormat, Format(f, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, 32, 24, 15));
    // Luma and chroma in one block, then in a block each.
    seed.Block(0, 32 * 36, 32, 32 * 36);
    seed.Frame(now, 7, now, 66666);
    seed.Block(0, 32 * 24, 32, 32 * 24);
    seed.Block(0, 32 * 12, 32, 32 * 12);
    seed.Frame(now + 66666666, 8, now + 66666666, 66666);
    written &= seed.Write(folder + "/lists_nv12");
  }
  {
    // Ranges and steps of sizes and rates; RGB frames on a producer's own clock.
    Seed seed;
    Builder b;
    const spa_rectangle size{640, 480}, smallest{160, 120}, largest{1920, 1080}, step{16, 8};
    const spa_fraction rate{30, 1}, slowest{1, 1}, fastest{60, 1};
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(b.get(), &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        b.get(), SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_RGB,
                               SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest), 0);
    spa_pod_builder_prop(b.get(), SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b.get(), &choice, SPA_CHOICE_Step, 0);
    // Again by position: default, smallest, largest, step.
    for (const spa_rectangle& value : {size, smallest, largest, step}) {
      spa_pod_builder_rectangle(b.get(), value.width, value.height);
    }
    spa_pod_builder_pop(b.get(), &choice);
    seed.Add(kEnumFormat, static_cast<const spa_pod*>(spa_pod_builder_pop(b.get(), &object)));
    Builder f;
    seed.Add(kFormat, Format(f, SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_RGB, 16, 16, 30));
    // A row of 16 RGB pixels takes 48 bytes, padded here to 52. The second frame has no padding
    // and gives its stride as 0.
    seed.Block(0, 52 * 16, 52, 52 * 16);
    // The stamps, 1000 and then 34334, are unrelated to the arrival times near `now`. The frames
    // arrive about 33 ms apart although 100 ms was asked for.
    seed.Frame(1000, 1, now, 100000);
    seed.Block(0, 48 * 16, 0, 48 * 16);
    seed.Frame(34334, 2, now + 33333333, 100000);
    written &= seed.Write(folder + "/ranges_rgb");
  }
  {
    // Motion JPEG: sizes listed, rates in a range, no format property.
    Seed seed;
    Builder b;
    const spa_rectangle sizes[] = {{1280, 720}, {1280, 720}, {640, 480}};
    const spa_fraction rate{30, 1}, slowest{5, 1}, fastest{30, 1};
    seed.Add(kEnumFormat,
             Object(b.get(), SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                    SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                    SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size,
                    SPA_POD_CHOICE_ENUM_Rectangle(3, &sizes[0], &sizes[1], &sizes[2]),
                    SPA_FORMAT_VIDEO_framerate,
                    SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
    Builder f;
    seed.Add(kFormat, Format(f, SPA_MEDIA_SUBTYPE_mjpg, 0, 64, 48, 30));
    // Compressed data has no rows, hence the stride of 0; 512 is the length of the payload.
    seed.Block(0, 512, 0, 512);
    seed.Frame(now, 3, now, 33333);
    written &= seed.Write(folder + "/mjpeg_ranges");
  }
  {
    // Controls alone: this seed has no format, block or frame records.
    Seed seed;
    AddControls(seed);
    written &= seed.Write(folder + "/controls");
  }
  if (!written) {
    std::fprintf(stderr, "%s: cannot write the seeds into %s\n", argv[0], folder.c_str());
    return 1;
  }
  return 0;
}
