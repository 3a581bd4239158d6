// What the PipeWire camera reads from other processes, as they may send it: the parameters a
// node lists (EnumFormat, PropInfo, Props), the Format its stream is given, and the buffers
// its frames come in. Input: records of a kind byte, a 16-bit little-endian length and that
// many bytes (see pipewire_seeds.cpp). A parameter's bytes are taken as they stand, only its
// outer pod's size made to match them, as the daemon's protocol checks no more; each lies
// alone on the heap, padded as in a message, so a read past it shows. What the readers make
// of them is then used as the driver uses it, and must make sense: modes the platform can
// show at rates it can ask for, exact formats that fit the driver's builder and read back as
// asked, controls that can be set. A frame record hands the blocks gathered so far (each
// ending at a guard page) and a header to the driver's frame reading, in the mode the last
// Format gave.
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/testing/scripted_driver.h"
#include "platform/vfw/drivers/pipewire_camera.h"
#include "platform/vfw/drivers/pipewire_controls.h"
#include "platform/vfw/drivers/pipewire_formats.h"
#include "platform/vfw/drivers/v4l2_pixels.h"
#include "platform/win32/dib.h"

namespace {

enum Kind : std::uint8_t { kEnumFormat, kFormat, kPropInfo, kProps, kBlock, kFrame, kKinds };

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "pipewire fuzz: %s\n", what);
  std::abort();
}

// A parameter as a message brings it: the bytes alone in an allocation of their own, padded
// with zeros to 8 bytes as the message pads them.
class Pod {
 public:
  Pod(const std::uint8_t* bytes, std::size_t size)
      : bytes_(new std::uint8_t[SPA_ROUND_UP_N(size, 8)]()) {
    std::memcpy(bytes_.get(), bytes, size);
    auto* pod = reinterpret_cast<spa_pod*>(bytes_.get());
    pod->size = std::uint32_t(size - sizeof(spa_pod));
  }
  const spa_pod* get() const { return reinterpret_cast<const spa_pod*>(bytes_.get()); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// The sizes of the driver's own builders (Connect, SetControl).
constexpr std::size_t kFormatBuilderBytes = 512;
constexpr std::size_t kControlBuilderBytes = 128;

bool Showable(const PipeWireMode& mode) {
  const CameraPixelFormat* layout = FindCameraPixelFormat(mode.fourcc);
  return layout && mode.width > 0 && mode.height > 0 && mode.width <= std::uint32_t(kMaxDibSide) &&
         mode.height <= std::uint32_t(kMaxDibSide) &&
         (layout->kind == PixelKind::Jpeg ||
          ServiceFormatOf(*layout, mode.width, mode.height).bytes <= kMaxDibBytes);
}

// Asks for `mode` at `rate` as Connect does, and reads the answer back as ParamChanged does.
void CheckExactFormat(const PipeWireMode& mode, PipeWireRate rate) {
  alignas(8) std::uint8_t storage[kFormatBuilderBytes];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* asked = BuildExactFormat(&builder, mode, rate);
  Require(asked && SPA_POD_SIZE(asked) <= sizeof storage, "an exact format overflows its builder");
  PipeWireFormat read;
  Require(ReadNegotiatedFormat(asked, &read), "an exact format does not read back");
  Require(read.mode.fourcc == mode.fourcc && read.mode.width == mode.width &&
              read.mode.height == mode.height && read.rate == rate,
          "an exact format reads back as another");
}

void CheckModes(const std::vector<PipeWireMode>& modes, std::uint32_t intervalUs) {
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const PipeWireMode& mode = modes[i];
    Require(Showable(mode), "a mode the platform cannot show");
    for (std::size_t j = 0; j < i; ++j) {
      Require(modes[j].fourcc != mode.fourcc || modes[j].width != mode.width ||
                  modes[j].height != mode.height,
              "a mode listed twice");
    }
    for (const PipeWireRate& rate : mode.rates) {
      Require(rate.denom != 0, "a rate with a zero denominator");
    }
    const PipeWireRate rate =
        mode.rates.empty() ? PipeWireRate{0, 1} : NearestRate(mode.rates, double(intervalUs));
    Require(rate.denom != 0, "the nearest rate has a zero denominator");
    CheckExactFormat(mode, rate);
  }
  for (const DeviceFormat& format : DeviceFormatsOf(modes)) {
    Require((format.intervalNumerator == 0) == (format.intervalDenominator == 0),
            "a device format with half a frame interval");
  }
}

void CheckControls(const std::vector<PipeWireControl>& controls) {
  for (const PipeWireControl& control : controls) {
    Require(control.minimum <= control.maximum && control.step > 0,
            "a control with an empty range or no step");
    Require(control.kind != PipeWireControl::Kind::Menu || !control.menu.empty(),
            "a menu without entries");
    for (std::int32_t value : {control.value, control.minimum, control.maximum}) {
      alignas(8) std::uint8_t storage[kControlBuilderBytes];
      spa_pod_builder builder{};
      spa_pod_builder_init(&builder, storage, sizeof storage);
      const spa_pod* props = BuildControlValue(&builder, control, value);
      Require(props && SPA_POD_SIZE(props) <= sizeof storage, "a control's value overflows");
      std::vector<PipeWireControl> readBack{control};
      ReadControlValues(props, &readBack);
      const std::int32_t expected =
          control.kind == PipeWireControl::Kind::Boolean ? value != 0 : value;
      Require(readBack[0].value == expected, "a control's value reads back as another");
    }
  }
}

// The blocks of the buffer a frame record hands over.
struct Block {
  spa_chunk chunk{};
  std::unique_ptr<GuardedFrame> data;
};

// Reads a buffer as PipeWireCamera::Worker::Take does, in `mode`.
void TakeFrame(const std::vector<Block>& blocks, const PipeWireMode& mode) {
  std::vector<spa_data> datas(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    datas[i].type = SPA_DATA_MemPtr;
    datas[i].maxsize = blocks[i].data ? std::uint32_t(blocks[i].data->size()) : 0;
    datas[i].data = blocks[i].data ? blocks[i].data->data() : nullptr;
    datas[i].chunk = const_cast<spa_chunk*>(&blocks[i].chunk);
  }
  spa_buffer buffer{};
  buffer.n_datas = std::uint32_t(datas.size());
  buffer.datas = datas.data();
  CameraPlane planes[4];
  const int count = PlanesOfBuffer(buffer, planes);
  Require(count >= -1 && count <= 4 && count <= int(blocks.size()),
          "a count of planes past the blocks");
  for (int i = 0; i < count; ++i) {
    const auto* start = static_cast<const std::uint8_t*>(datas[i].data);
    Require(planes[i].data >= start && planes[i].data + planes[i].bytes <= start + datas[i].maxsize,
            "a plane outside its block");
  }
  const CameraPixelFormat* layout = count > 0 ? LayoutOfBlocks(mode.fourcc, count) : nullptr;
  if (!layout || planes[0].bytes == 0 || layout->kind == PixelKind::Jpeg) return;
  for (Delivery delivery : {Delivery::Usual, Delivery::Own}) {
    const ServiceFormat service = ServiceFormatOf(*layout, mode.width, mode.height, delivery);
    // Pictures are held small here, so that each run stays cheap.
    if (service.bytes > (std::size_t(1) << 20)) return;
    std::vector<std::uint8_t> out(service.bytes);
    const FrameOutcome outcome =
        PrepareFrame(*layout, mode.width, mode.height, planes, count, out.data(), delivery);
    if (outcome == FrameOutcome::AsIs) {
      Require(planes[0].bytes >= service.bytes, "a frame taken as it is that is too short");
      std::memcpy(out.data(), planes[0].data, service.bytes);
    }
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next record's kind and bytes; false at the end.
  bool Next(std::uint8_t* kind, const std::uint8_t** bytes, std::size_t* size) {
    if (size_ - at_ < 3) return false;
    *kind = data_[at_] % kKinds;
    *size = std::min<std::size_t>(data_[at_ + 1] | data_[at_ + 2] << 8, size_ - at_ - 3);
    *bytes = data_ + at_ + 3;
    at_ += 3 + *size;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <typename T>
T Read(const std::uint8_t* bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::vector<PipeWireMode> modes;
  std::vector<PipeWireControl> controls;
  std::optional<PipeWireFormat> negotiated;
  std::vector<Block> blocks;
  PipeWireClock clock(1000000000);
  std::uint32_t intervalUs = 0;
  std::uint8_t kind = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  while (input.Next(&kind, &bytes, &length)) {
    if (kind <= kProps && length < sizeof(spa_pod)) continue;  // less than a pod's header
    switch (kind) {
      case kEnumFormat:
        AddOfferedModes(Pod(bytes, length).get(), &modes);
        break;
      case kFormat: {
        PipeWireFormat format;
        if (ReadNegotiatedFormat(Pod(bytes, length).get(), &format)) {
          Require(Showable(format.mode) && format.rate.denom != 0,
                  "a negotiated format the driver cannot read frames in");
          CheckExactFormat(format.mode, format.rate);
          negotiated = format;
        }
        break;
      }
      case kPropInfo:
        AddControl(Pod(bytes, length).get(), &controls);
        break;
      case kProps:
        ReadControlValues(Pod(bytes, length).get(), &controls);
        break;
      case kBlock: {
        // A chunk (offset, size, stride, flags), then the block's mapped bytes.
        if (length < sizeof(spa_chunk) || blocks.size() >= 6) break;
        Block block;
        block.chunk.offset = Read<std::uint32_t>(bytes, 0);
        block.chunk.size = Read<std::uint32_t>(bytes, 4);
        block.chunk.stride = Read<std::int32_t>(bytes, 8);
        block.chunk.flags = Read<std::int32_t>(bytes, 12);
        if (length > sizeof(spa_chunk)) {
          block.data = std::make_unique<GuardedFrame>(
              std::vector<std::uint8_t>(bytes + sizeof(spa_chunk), bytes + length));
        }
        blocks.push_back(std::move(block));
        break;
      }
      case kFrame: {
        // A header (stamp, frame number) and when the frame arrived; a short record has none.
        if (negotiated) TakeFrame(blocks, negotiated->mode);
        blocks.clear();
        if (length >= 24) {
          spa_meta_header header{};
          header.pts = Read<std::int64_t>(bytes, 0);
          header.seq = Read<std::uint64_t>(bytes, 8);
          // The monotonic clock, which never reads below zero.
          const std::int64_t nowNs = Read<std::int64_t>(bytes, 16) & INT64_MAX;
          const PipeWireStamp stamp = clock.Read(&header, nowNs);
          Require(stamp.capturedMs >= -1 && stamp.sequence >= -1, "a stamp below none");
        }
        intervalUs = length >= 28 ? Read<std::uint32_t>(bytes, 24) : intervalUs;
        break;
      }
    }
  }
  CheckModes(modes, intervalUs);
  CheckControls(controls);
  return 0;
}
