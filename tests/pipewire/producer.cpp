// A video source for the PipeWire tests: a node of class Video/Source that sends frames of one
// colour at the rate the consumer chose, each stamped with its time on the monotonic clock
// and its number. Arguments: format (YUY2, NV12, RGB or BGRx), sizes ("640x480,320x240"),
// rates ("30,15,5"), node name, description, and "stall" to list formats but send nothing or
// "stamp" to write each frame's stamp (nanoseconds, CLOCK_MONOTONIC) into its first 8 bytes,
// or "brightness" to offer that control (0 to 255), whose value is the frames' luma.
// Runs until killed.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays a camera on the PipeWire graph. main offers the sizes and rates from the command line and
// runs the loop; OnParamChanged takes the consumer's choice, works out the frame layout, states
// the buffers it needs and starts the timer; each OnTimeout then fills and queues one buffer. All
// of them share one Producer through the callbacks' data pointer, and as both callbacks run on the
// main loop's thread, it needs no lock. No frame is made before a format is agreed, since only
// that arms the timer.
struct Producer {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  // Stays unarmed until a format is agreed, and for good when stalling.
  spa_source* timer = nullptr;
  std::uint32_t format = SPA_VIDEO_FORMAT_YUY2;
  spa_video_info_raw negotiated{};
  // Length of a row and of a whole frame in bytes, worked out anew for each negotiated format.
  std::uint32_t stride = 0, bytes = 0;
  // Counts only frames that were really filled; a tick without a usable buffer uses up no number.
  std::uint64_t sequence = 0;
  // At most one of these three modes is on, since all are read from the same argument.
  bool stall = false;
  bool stampBytes = false;
  bool controls = false;
  // Written as Y into YUY2 frames and kept within 0 to 255 so that it fits a byte; 81 is the Y of
  // red.
  std::int32_t brightness = 81;
};

// The brightness control's description and its value, as the node's parameters.
const spa_pod* BuildPropInfo(spa_pod_builder* b) {
  spa_pod_frame f{}, choice{};
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
  spa_pod_builder_add(b, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_brightness), SPA_PROP_INFO_name,
                      SPA_POD_String("Brightness"), 0);
  // Writes only the key; the choice pushed next becomes its value.
  spa_pod_builder_prop(b, SPA_PROP_INFO_type, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
  // A range lists its default first, then its minimum and maximum.
  spa_pod_builder_int(b, 81);
  spa_pod_builder_int(b, 0);
  spa_pod_builder_int(b, 255);
  spa_pod_builder_pop(b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

// The returned pod lies in the builder's storage and is valid only as long as that is.
const spa_pod* BuildProps(spa_pod_builder* b, std::int32_t brightness) {
  spa_pod_frame f{};
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_add(b, SPA_PROP_brightness, SPA_POD_Int(brightness), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

// A name other than the three tested, YUY2 included, gives YUY2.
std::uint32_t FormatNamed(const char* name) {
  if (!std::strcmp(name, "NV12")) return SPA_VIDEO_FORMAT_NV12;
  if (!std::strcmp(name, "RGB")) return SPA_VIDEO_FORMAT_RGB;
  if (!std::strcmp(name, "BGRx")) return SPA_VIDEO_FORMAT_BGRx;
  return SPA_VIDEO_FORMAT_YUY2;
}

// Skips one character after each number, whatever it is, so "640x480,320x240" gives 640, 480, 320,
// 240.
std::vector<std::uint32_t> Numbers(const char* text) {
  std::vector<std::uint32_t> numbers;
  for (char* end = nullptr; *text; text = *end ? end + 1 : end) {
    numbers.push_back(std::uint32_t(std::strtoul(text, &end, 10)));
    // strtoul leaves `end` at its start when it finds no digits. The 0 it returned is already
    // stored by then, so "30,x" gives 30 and 0 and the loop stops.
    if (end == text) break;
  }
  return numbers;
}

// Red, as each format spells it (BT.601 limited range for YUV: Y 81, U 90, V 240).
void Fill(const Producer& p, std::uint8_t* data) {
  const std::uint32_t w = p.negotiated.size.width, h = p.negotiated.size.height;
  switch (p.format) {
    case SPA_VIDEO_FORMAT_YUY2:
      for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = data + std::size_t(y) * p.stride;
        // Two pixels share four bytes, Y U Y V, so x steps by two and the bound keeps the pair
        // inside the row.
        for (std::uint32_t x = 0; x + 1 < w; x += 2) {
          std::uint8_t* px = row + x * 2;
          px[0] = std::uint8_t(p.brightness), px[1] = 90, px[2] = std::uint8_t(p.brightness),
          px[3] = 240;
        }
      }
      break;
    case SPA_VIDEO_FORMAT_NV12:
      for (std::uint32_t y = 0; y < h; ++y) std::memset(data + std::size_t(y) * p.stride, 81, w);
      for (std::uint32_t y = 0; y < h / 2; ++y) {
        // Chroma follows the h luma rows at the same stride, with one U, V pair for 2 x 2 pixels.
        // At 640 x 480 it starts at byte 307200.
        std::uint8_t* row = data + std::size_t(h + y) * p.stride;
        for (std::uint32_t x = 0; x + 1 < w; x += 2) row[x] = 90, row[x + 1] = 240;
      }
      break;
    case SPA_VIDEO_FORMAT_RGB:
      for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = data + std::size_t(y) * p.stride;
        for (std::uint32_t x = 0; x < w; ++x)
          row[x * 3] = 255, row[x * 3 + 1] = 0, row[x * 3 + 2] = 0;
      }
      break;
    default:  // BGRx
      for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = data + std::size_t(y) * p.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
          // Blue comes first in memory, so red is the third byte and the fourth is filler.
          row[x * 4] = 0, row[x * 4 + 1] = 0, row[x * 4 + 2] = 255, row[x * 4 + 3] = 0;
        }
      }
  }
}

void OnTimeout(void* data, std::uint64_t) {
  auto* p = static_cast<Producer*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
  // With no free buffer to be had, this tick is skipped and the next one tries again.
  if (!buffer) return;
  spa_buffer* spa = buffer->buffer;
  spa_data& block = spa->datas[0];
  // A block that is not mapped or cannot hold a whole frame is not written to.
  if (block.data && block.maxsize >= p->bytes) {
    Fill(*p, static_cast<std::uint8_t*>(block.data));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t stampNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    // Must follow Fill, which would overwrite it. The header below carries the same value, so a
    // consumer can compare the two exactly; in YUY2 the 8 bytes replace four pixels.
    if (p->stampBytes) std::memcpy(block.data, &stampNs, sizeof stampNs);
    // The chunk tells the consumer which part of the block is picture and how its rows are spaced,
    // as the block may be larger than the frame.
    block.chunk->offset = 0;
    block.chunk->size = p->bytes;
    block.chunk->stride = std::int32_t(p->stride);
    // The header is there only if it was negotiated, so its absence is not an error.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->pts = stampNs;
      header->flags = 0;
      header->seq = p->sequence;
      header->dts_offset = 0;
    }
    ++p->sequence;
  }
  // A dequeued buffer goes back whether it was filled or not; otherwise the stream would run out
  // of them.
  pw_stream_queue_buffer(p->stream, buffer);
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* p = static_cast<Producer*>(data);
  if (id == SPA_PARAM_Props && param && p->controls) {
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, SPA_PROP_brightness);
    std::int32_t value = 0;
    if (prop && spa_pod_get_int(&prop->value, &value) == 0) {
      // Clamped before it is stored: 300 becomes 255 and -5 becomes 0.
      p->brightness = std::max(0, std::min(255, value));
      std::uint8_t storage[256];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, storage, sizeof storage);
      // Publishes the value now in force, so a consumer that set 300 can read back 255.
      const spa_pod* params[] = {BuildProps(&b, p->brightness)};
      pw_stream_update_params(p->stream, params, 1);
    }
    return;
  }
  // A null Format means the format was taken away, which leaves nothing to parse.
  if (id != SPA_PARAM_Format || !param) return;
  if (spa_format_video_raw_parse(param, &p->negotiated) < 0) return;
  const std::uint32_t w = p->negotiated.size.width, h = p->negotiated.size.height;
  switch (p->format) {
    case SPA_VIDEO_FORMAT_NV12:
      // Luma plus half as much chroma: 640 x 480 gives 460800 bytes.
      p->stride = w, p->bytes = w * h * 3 / 2;
      break;
    case SPA_VIDEO_FORMAT_RGB:
      // Rows are rounded up to a multiple of four bytes: a width of 322 needs 966 and gets 968.
      // Fill steps by this stride, so the two agree.
      p->stride = (w * 3 + 3) & ~3u, p->bytes = p->stride * h;
      break;
    case SPA_VIDEO_FORMAT_BGRx:
      p->stride = w * 4, p->bytes = p->stride * h;
      break;
    default:
      p->stride = w * 2, p->bytes = p->stride * h;
  }
  std::uint8_t storage[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  spa_pod_frame f{};
  const spa_pod* params[2];
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  // Asks for four buffers of one block each; both NV12 planes therefore share datas[0], as Fill
  // expects. The data type is a bit mask, hence the shift.
  spa_pod_builder_add(&b, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4), SPA_PARAM_BUFFERS_blocks,
                      SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(p->bytes)),
                      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(p->stride)),
                      SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(1 << SPA_DATA_MemFd), 0);
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  // Without this request OnTimeout would find no header to put time and number into.
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_add(&b, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                      SPA_POD_Int(int(sizeof(spa_meta_header))), 0);
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  pw_stream_update_params(p->stream, params, 2);
  // Stalling ends here: the format is agreed and buffers are described, but the timer is never
  // armed.
  if (p->stall) return;
  const spa_fraction rate = p->negotiated.framerate;
  // Nanoseconds between frames: 30/1 gives 33333333 and 15/1 gives 66666666. A rate of 0 cannot be
  // divided by and falls back to the former.
  const std::uint64_t intervalNs = rate.num ? 1000000000ull * rate.denom / rate.num : 33333333;
  timespec value{time_t(intervalNs / 1000000000), long(intervalNs % 1000000000)};
  // The same span is first delay and interval, and false makes it relative to now. A later format
  // sets the timer to its own rate.
  pw_loop_update_timer(pw_main_loop_get_loop(p->loop), p->timer, &value, &value, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FORMAT SIZES RATES NAME DESCRIPTION [stall]\n", argv[0]);
    return 2;
  }
  // Ends with the test that started it, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pw_init(&argc, &argv);
  // The callbacks keep this address; it stays valid because the loop runs inside main.
  Producer p;
  p.format = FormatNamed(argv[1]);
  p.stall = argc > 6 && !std::strcmp(argv[6], "stall");
  p.stampBytes = argc > 6 && !std::strcmp(argv[6], "stamp");
  p.controls = argc > 6 && !std::strcmp(argv[6], "brightness");
  const std::vector<std::uint32_t> sizes = Numbers(argv[2]);  // w,h pairs ("640x480,...")
  const std::vector<std::uint32_t> rates = Numbers(argv[3]);
  p.loop = pw_main_loop_new(nullptr);
  // Adding the timer does not start it; OnParamChanged does.
  p.timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), OnTimeout, &p);
  p.stream = pw_stream_new_simple(
      pw_main_loop_get_loop(p.loop), "test-producer",
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                        PW_KEY_NODE_NAME, argv[4], PW_KEY_NODE_DESCRIPTION, argv[5], nullptr),
      [] {
        // Static because the stream keeps the pointer to this table after the lambda has returned.
        // There is no process callback, as the timer sets the pace.
        static pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.param_changed = OnParamChanged;
        return &events;
      }(),
      &p);
  std::uint8_t storage[4096];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof storage);
  spa_pod_frame object{}, choice{};
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_VIDEO_format, SPA_POD_Id(p.format), 0);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  // An enum choice begins with its default, so the first size is written twice: "640x480,320x240"
  // yields 640x480, 640x480, 320x240.
  spa_pod_builder_rectangle(&b, sizes[0], sizes[1]);
  for (std::size_t i = 0; i + 1 < sizes.size(); i += 2) {
    spa_pod_builder_rectangle(&b, sizes[i], sizes[i + 1]);
  }
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  // The default comes first here too, and whole rates become fractions over 1: "30,15" yields
  // 30/1, 30/1, 15/1.
  spa_pod_builder_fraction(&b, rates[0], 1);
  for (std::uint32_t rate : rates) spa_pod_builder_fraction(&b, rate, 1);
  spa_pod_builder_pop(&b, &choice);
  // Room for the format and, with brightness, the two control pods; `count` says how many are
  // filled. All lie in `storage`, each finished before the next is begun.
  const spa_pod* params[3] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
  std::uint32_t count = 1;
  if (p.controls) {
    params[count++] = BuildPropInfo(&b);
    params[count++] = BuildProps(&b, p.brightness);
  }
  // MAP_BUFFERS has the stream map each buffer, which gives OnTimeout its data pointer; DRIVER
  // lets this node set the graph's pace.
  pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
                    count);
  // Blocks here, with negotiation and frames both handled by callbacks from inside this call.
  pw_main_loop_run(p.loop);
  // The stream is attached to the loop, so it has to go first.
  pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  return 0;
}
