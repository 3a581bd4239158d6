/*
 * Captures from one PipeWire camera node behind plain blocking calls. Open connects to the
 * session, finds the node, reads what it offers and starts a stream; PipeWire's callbacks then
 * copy or convert the newest frame into a ring buffer and signal an eventfd, and ReadFrame hands
 * that frame out. Worker holds what the callbacks touch, and the camera's methods hold
 * PipeWireConnection::Lock while they work on it; shape_, modes_ and controls_ stay on the calling
 * side. A change of mode starts a new stream and goes back to the old one if no frame comes.
 */
#include "platform/vfw/drivers/pipewire_camera.h"

#include <linux/videodev2.h>
#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/drivers/pipewire_connection.h"
#include "platform/vfw/drivers/pipewire_remote.h"
#include "platform/vfw/drivers/v4l2_jpeg.h"
#include "platform/win32/dib.h"

namespace {

// Waits for the daemon's answers to a question about its objects.
constexpr int kRoundTripMs = 1000;
// A stamp this near the monotonic clock is taken as a stamp on it.
constexpr std::int64_t kSameClockNs = std::int64_t(10) * 1000000000;

// Read from the clock that PipeWireClock compares stamps with; unlike the wall clock it does not
// jump when the time is set.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Stamps are counted in nanoseconds in 64 bits; a producer's may be anywhere in them, so sums
// and differences stop at the ends rather than wrap.
std::int64_t Plus(std::int64_t a, std::int64_t b) {
  // The sign of b tells which end was passed: adding a positive number can only overflow upwards.
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
std::int64_t Minus(std::int64_t a, std::int64_t b) {
  // The test on b is the reverse of the one in Plus, since taking away a negative number overflows
  // upwards: Minus(INT64_MAX, -1) stays INT64_MAX.
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

QString ModeText(const PipeWireMode& mode) {
  return QString("%1 x %2 %3")
      .arg(mode.width)
      .arg(mode.height)
      .arg(QString::fromStdString(FourccText(mode.fourcc)).trimmed());
}

// The bytes a motion JPEG frame of a mode takes at most, before tables are put in.
std::size_t JpegBytes(const PipeWireMode& mode) {
  // Two bytes a pixel, with a floor of 65,536 for small pictures: 1920 x 1080 gives 4,147,200,
  // while 160 x 120 would give 38,400 and gets the floor. The width is widened first so that the
  // product is not computed in 32 bits.
  return std::max<std::size_t>(std::size_t(mode.width) * mode.height * 2, 64 * 1024);
}

}  // namespace

// Returns how many leading blocks are usable, at most 4, or -1 if one is marked corrupted. Offset
// and size come from the producer and are cut to the mapped block: with maxsize 1000, offset 200
// and size 900, the plane gets 800 bytes. A block without memory or chunk ends the count, and a
// stride that is not positive is passed on as 0.
int PlanesOfBuffer(const spa_buffer& buffer, CameraPlane (&planes)[4]) {
  int count = 0;
  for (; buffer.datas && count < int(std::min<std::uint32_t>(buffer.n_datas, 4)); ++count) {
    const spa_data& block = buffer.datas[count];
    if (!block.data || !block.chunk) break;
    if (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return -1;
    const std::size_t offset = std::min<std::size_t>(block.chunk->offset, block.maxsize);
    const std::size_t bytes = std::min<std::size_t>(block.chunk->size, block.maxsize - offset);
    planes[count] = {static_cast<const std::uint8_t*>(block.data) + offset, bytes,
                     block.chunk->stride > 0 ? std::uint32_t(block.chunk->stride) : 0};
  }
  return count;
}

// PipeWire has one code for a layout whether its planes share a block or not, while V4L2 has two.
// NV12 in two blocks is therefore looked up as NV12M, and in one block as NV12. If the separate
// form is unknown or has more planes than there are blocks, the joined layout is used.
const CameraPixelFormat* LayoutOfBlocks(std::uint32_t fourcc, int blocks) {
  if (blocks > 1) {
    static constexpr std::pair<std::uint32_t, std::uint32_t> kSeparate[] = {
        {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12M},
        {V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_NV21M},
        {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUV420M},
        {V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_YVU420M},
    };
    for (const auto& [joined, separate] : kSeparate) {
      const CameraPixelFormat* format = FindCameraPixelFormat(separate);
      if (joined == fourcc && format && blocks >= format->memoryPlanes) return format;
    }
  }
  return FindCameraPixelFormat(fourcc);
}

// Example for a producer's own clock: the first frame has pts 5 s and arrives at 100 s, which is
// more than 10 s apart, so 5 s is tied to 100 s. The next frame's pts of 5.04 s then becomes
// 100.04 s. With the camera opened at 99 s, capturedMs is 1040.
PipeWireStamp PipeWireClock::Read(const spa_meta_header* header, std::int64_t nowNs) {
  if (!header || header->pts <= 0) return {};
  // A stamp on the monotonic clock is taken as it is; one on a clock of the producer's own
  // counts from when its first frame arrived.
  std::int64_t stampNs = header->pts;
  const std::int64_t apart = Minus(nowNs, stampNs);
  if (apart > kSameClockNs || apart < -kSameClockNs) {
    // The pair is fixed once, at the first such frame, so later stamps keep the producer's spacing
    // and not the jitter of their arrival.
    if (firstPts_ < 0) {
      firstPts_ = header->pts;
      firstArrivalNs_ = nowNs;
    }
    stampNs = Plus(firstArrivalNs_, Minus(header->pts, firstPts_));
  }
  PipeWireStamp stamp;
  // A frame stamped before the camera was opened counts as 0, not as a negative time.
  stamp.capturedMs = std::max<std::int64_t>(0, Minus(stampNs, openedNs_) / 1000000);
  stamp.capturedMonotonicUs = stampNs >= 0 ? stampNs / 1000 : -1;
  // A number past what a frame number holds says nothing.
  stamp.sequence = header->seq <= std::uint64_t(INT64_MAX) ? std::int64_t(header->seq) : -1;
  return stamp;
}

// A frame made ready on the worker, with the shape it was made in.
struct ReadyFrame {
  // Points into memory of the ring that `hold` keeps reserved; the pointer itself owns nothing.
  std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  std::size_t capacity = 0;
  std::int64_t capturedMs = -1;
  std::int64_t capturedMonotonicUs = -1;
  std::int64_t sequence = -1;
  FrameHold hold;
  PipeWireMode mode;
  PipeWireRate rate;
  Delivery delivery = Delivery::Usual;
};

// What the PipeWire callbacks and the camera share. Open makes a new one, and Release detaches the
// stream and the node before destroying it, since their listeners hold its address.
struct PipeWireCamera::Worker {
  explicit Worker(PipeWireRemote& remote) : connection(remote, "lumipic") {}

  static void StateChanged(void* data, pw_stream_state old, pw_stream_state state,
                           const char* error);
  static void ParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void Process(void* data);
  void Take(pw_buffer* buffer);
  void Lose(CaptureError code, const QString& text);
  void Signal() {
    // Adds one to the eventfd, which makes it readable. EAGAIN means that the counter is full, so
    // the descriptor is readable anyway and nothing is lost.
    const std::uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
      qCWarning(lcCamera) << "the PipeWire camera cannot wake its window:" << strerror(errno);
    }
  }

  // Declared first and so destroyed last, after the members that its callbacks use.
  PipeWireConnection connection;
  QString name;
  int wakeFd = -1;
  std::uint32_t nodeId = SPA_ID_INVALID;
  pw_stream* stream = nullptr;
  // Links this Worker into the stream's listener list, so it must be removed before the Worker
  // goes.
  spa_hook streamListener{};
  // The node itself, for its modes and controls.
  pw_proxy* node = nullptr;
  spa_hook nodeListener{};
  std::vector<PipeWireMode> listedModes;
  std::vector<PipeWireControl> listedControls;
  // What the stream was asked for, and how its frames are handed over.
  PipeWireMode mode;
  PipeWireRate rate;
  Delivery delivery = Delivery::Usual;
  bool negotiated = false;  // the stream's format is the one asked for
  // Frames are built in the ring's buffers, not in PipeWire's, so a reader can keep one while the
  // stream goes on.
  FrameBufferRing ring{4};
  ReadyFrame newest;  // not read yet when `data` is set
  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
  PipeWireClock clock;
  QString streamError;
  bool lost = false;
  CaptureFailure lostWhy;
};

void PipeWireCamera::Worker::Lose(CaptureError code, const QString& text) {
  // The first cause is kept. Losing a node can set off further events, and these would replace the
  // real reason with a vaguer one.
  if (lost) return;
  lost = true;
  lostWhy = {code, text};
  qCWarning(lcCamera).noquote() << text;
  // Two waiters are woken: Signal reaches whoever watches the eventfd, and Wake reaches a Connect
  // that is still waiting for its first frame.
  Signal();
  connection.Wake();
}

void PipeWireCamera::Worker::StateChanged(void* data, pw_stream_state, pw_stream_state state,
                                          const char* error) {
  auto* self = static_cast<Worker*>(data);
  qCDebug(lcCamera) << "the PipeWire stream of" << self->name << "is"
                    << pw_stream_state_as_string(state);
  if (state == PW_STREAM_STATE_ERROR) {
    // Connect's wait looks at this text, so a refusal shows as soon as Wake runs and not when the
    // deadline has passed.
    self->streamError = QString::fromUtf8(error ? error : "unknown error");
    // Once frames came, an error ends the stream; before, the connection reports it.
    if (self->frames > 0) {
      self->Lose(CaptureError::DeviceError,
                 QString("The camera \"%1\" failed: %2.").arg(self->name, self->streamError));
    }
  }
  self->connection.Wake();
}

// Runs when the stream's format is settled or, with a null param, withdrawn. Until the fourcc and
// size match the request, `negotiated` is false and Take drops frames, so a Connect that was given
// another format ends in its timeout.
void PipeWireCamera::Worker::ParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<Worker*>(data);
  if (id != SPA_PARAM_Format) return;
  PipeWireFormat format;
  self->negotiated =
      param && ReadNegotiatedFormat(param, &format) && format.mode.fourcc == self->mode.fourcc &&
      format.mode.width == self->mode.width && format.mode.height == self->mode.height;
  if (!param) return;
  if (!self->negotiated) {
    qCWarning(lcCamera) << "the PipeWire stream of" << self->name
                        << "was given another format than asked";
    return;
  }
  // The producer may settle on a rate of its own; a numerator of 0 names none, and the requested
  // rate then stays.
  if (format.rate.num) self->rate = format.rate;
  // Each buffer carries a header with the producer's stamp and frame number, when it sends one.
  std::uint8_t buffer[256];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_pod_frame frame{};
  // Builds a ParamMeta object with the header's type and size. The pod lives in the local buffer,
  // which is enough because it is used before this function returns.
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&builder, SPA_META_Header);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&builder, int(sizeof(spa_meta_header)));
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  pw_stream_update_params(self->stream, params, 1);
}

void PipeWireCamera::Worker::Process(void* data) {
  auto* self = static_cast<Worker*>(data);
  // Only the newest frame is made ready; older ones go back at once.
  pw_buffer* newest = nullptr;
  // Empties the queue while holding on to the latest buffer. With three waiting, the first two are
  // queued again and counted as skipped, and the third is taken. A buffer kept back would be one
  // less for the producer to fill.
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
    if (newest) {
      ++self->skipped;
      pw_stream_queue_buffer(self->stream, newest);
    }
    newest = buffer;
  }
  if (!newest) return;
  self->Take(newest);
  pw_stream_queue_buffer(self->stream, newest);
}

// Turns one PipeWire buffer into a ReadyFrame and puts it in `newest`. The pixels are copied out,
// because Process gives the buffer back as soon as this returns.
void PipeWireCamera::Worker::Take(pw_buffer* buffer) {
  const spa_buffer* spa = buffer->buffer;
  // Buffers from before the agreed format, or after the loss of the camera, cannot be read as
  // `mode` and are passed over.
  if (!negotiated || lost || !spa || spa->n_datas == 0) return;
  CameraPlane planes[4];
  const int count = PlanesOfBuffer(*spa, planes);
  // A corrupted buffer gives -1 and an unusable one 0; both leave the layout null and count as
  // skipped.
  const CameraPixelFormat* layout = count > 0 ? LayoutOfBlocks(mode.fourcc, count) : nullptr;
  if (!layout || planes[0].bytes == 0) {
    ++skipped;
    return;
  }
  ReadyFrame ready;
  // The shape travels with the frame, so that ReadFrame can report the one these bytes were made
  // in.
  ready.mode = mode;
  ready.rate = rate;
  ready.delivery = delivery;
  if (layout->kind == PixelKind::Jpeg) {
    std::size_t scanAt = 0;
    const JpegShape shape = CheckJpeg(planes[0].data, planes[0].bytes, &scanAt);
    if (shape == JpegShape::Broken) {
      ++skipped;
      return;
    }
    // Room for the larger of the estimate and the real frame, plus the tables that may be put in.
    // For 1280 x 720 the estimate is 1,843,200 bytes, and a bigger frame raises the capacity
    // instead of being cut.
    ready.capacity = std::max(JpegBytes(mode), planes[0].bytes) + kStandardTablesBytes;
    ready.data = ring.Take(ready.capacity, &ready.hold);
    if (!ready.data) return;
    if (shape == JpegShape::Complete) {
      std::memcpy(ready.data, planes[0].data, planes[0].bytes);
      ready.bytes = planes[0].bytes;
    } else {
      // The frame came without its Huffman tables, which decoders need; they go in at scanAt,
      // where CheckJpeg found the scan, and the length grows to match.
      ready.bytes = InsertStandardTables(planes[0].data, planes[0].bytes, scanAt, ready.data);
    }
  } else {
    const ServiceFormat service = ServiceFormatOf(*layout, mode.width, mode.height, delivery);
    ready.capacity = service.bytes;
    ready.data = ring.Take(service.bytes, &ready.hold);
    if (!ready.data) return;
    const FrameOutcome outcome =
        PrepareFrame(*layout, mode.width, mode.height, planes, count, ready.data, delivery);
    if (outcome == FrameOutcome::TooShort) {
      ++skipped;
      return;
    }
    // AsIs means that the rows are already in the delivered shape and PrepareFrame left the
    // copying to this line.
    if (outcome == FrameOutcome::AsIs) std::memcpy(ready.data, planes[0].data, service.bytes);
    ready.bytes = service.bytes;
  }
  // Read only for frames that are kept, so a broken first frame does not become the starting point
  // of the producer's clock.
  const PipeWireStamp stamp =
      clock.Read(static_cast<const spa_meta_header*>(
                     spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header))),
                 MonotonicNs());
  ready.capturedMs = stamp.capturedMs;
  ready.capturedMonotonicUs = stamp.capturedMonotonicUs;
  ready.sequence = stamp.sequence;
  // A slow reader gets the latest picture, not a backlog: the unread frame is replaced and its
  // hold released.
  if (newest.data) ++skipped;  // the one before was never read
  newest = std::move(ready);
  ++frames;
  Signal();
  connection.Wake();
}

PipeWireCamera::PipeWireCamera(std::shared_ptr<PipeWireRemote> remote, PipeWireSource source)
    : remote_(std::move(remote)), source_(std::move(source)) {}

PipeWireCamera::~PipeWireCamera() { Release(); }

// Safe to call again, since a missing worker ends it at once. Controls are put back first, while
// the node can still be told; SetControl takes the lock itself, so this happens outside the locked
// block.
void PipeWireCamera::Release() {
  if (!worker_) return;
  // Destroyed while its Source dialog is open: the dialog is closed unanswered, as by Cancel.
  UndoControls();
  {
    const PipeWireConnection::Lock locked(worker_->connection);
    // The stream, the node and the removal callback are detached under the lock, so that no
    // callback runs on them halfway.
    Disconnect();
    if (worker_->node) {
      spa_hook_remove(&worker_->nodeListener);
      pw_proxy_destroy(worker_->node);
      worker_->node = nullptr;
    }
    worker_->connection.OnRemoved({});
  }
  // Outside the block above, because the lock refers to the connection that is destroyed here.
  worker_.reset();
  connected_ = false;
}

bool PipeWireCamera::Fail(CaptureError code, const QString& text) {
  failure_ = {code, text};
  qCWarning(lcCamera).noquote() << text;
  return false;
}

CaptureFailure PipeWireCamera::LastFailure() const { return failure_; }

std::uint64_t PipeWireCamera::SkippedFrames() const {
  if (!worker_) return 0;
  // The callbacks raise this count, so it is read under the lock.
  const PipeWireConnection::Lock locked(worker_->connection);
  return worker_->skipped;
}

// Connects from scratch and returns once a first frame has arrived. On failure the worker may stay
// behind with connected_ false, which makes the other methods decline; the next Open or the
// destructor clears it away.
bool PipeWireCamera::Open() {
  // Opened again: the old connection goes first.
  Release();
  failure_ = {};
  const QString name = QString::fromStdString(source_.description);
  worker_ = std::make_unique<Worker>(*remote_);
  worker_->name = name;
  Worker& worker = *worker_;
  if (!worker.connection.Connected()) {
    return Fail(
        CaptureError::DeviceError,
        QString("The camera \"%1\" cannot be reached: %2").arg(name, worker.connection.Failure()));
  }
  // The earlier worker is already gone, so nothing can still write to the descriptor replaced
  // here. Non-blocking mode keeps both Signal and ServiceDescriptor from stalling.
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) {
    return Fail(CaptureError::DeviceError,
                QString("The camera \"%1\" cannot be watched: %2.").arg(name, strerror(errno)));
  }
  worker.wakeFd = wake_.Get();
  // Held until Open returns; ReadNode and Connect count on it and do not lock themselves.
  const PipeWireConnection::Lock locked(worker.connection);
  // The registry's objects arrive as events, so the list is complete only after a round trip.
  if (!worker.connection.Sync(kRoundTripMs)) {
    return Fail(CaptureError::DeviceError,
                QString("The PipeWire session does not answer for the camera \"%1\".").arg(name));
  }
  // A serial, when the source has one, names a single object of the session; without it (0) the
  // node's name has to do. The id is looked up anew on each Open.
  for (const auto& [id, global] : worker.connection.Globals()) {
    if (global.type != PW_TYPE_INTERFACE_Node) continue;
    const bool same = source_.serial
                          ? global.Prop(PW_KEY_OBJECT_SERIAL) == std::to_string(source_.serial)
                          : global.Prop(PW_KEY_NODE_NAME) == source_.nodeName;
    if (same) worker.nodeId = id;
  }
  if (worker.nodeId == SPA_ID_INVALID) {
    return Fail(CaptureError::DeviceLost,
                QString("The camera \"%1\" is no longer in the PipeWire session.").arg(name));
  }
  // The callback holds a reference to the worker, so Release clears it before the worker is
  // destroyed.
  worker.connection.OnRemoved([&worker](std::uint32_t id) {
    if (id == worker.nodeId) {
      worker.Lose(CaptureError::DeviceLost,
                  QString("The camera \"%1\" left the PipeWire session.").arg(worker.name));
    } else if (id == PW_ID_ANY) {
      worker.Lose(CaptureError::DeviceLost,
                  QString("The PipeWire session of the camera \"%1\" ended.").arg(worker.name));
    }
  });
  if (!ReadNode()) return false;
  // Capture times count from here, after the formats were read, so the time spent on the questions
  // is not part of them.
  worker.clock = PipeWireClock(MonotonicNs());
  const PipeWireMode& first = modes_.front();
  // ReadNode fails on an empty list, so there is a first mode. An interval wished for earlier
  // outlives a reopening; otherwise the node's first rate is used, or 0/1 if it lists none.
  const PipeWireRate rate = wantedIntervalUs_
                                ? NearestRate(first.rates, wantedIntervalUs_)
                                : (first.rates.empty() ? PipeWireRate{0, 1} : first.rates.front());
  if (!Connect(first, rate, Delivery::Usual)) return false;
  connected_ = true;
  shape_ = {worker.mode, worker.rate, Delivery::Usual, worker.newest.capacity};
  return true;
}

// Binds the node and asks for its formats, its controls and their values. The answers come as
// events that fill the worker's lists, and the Sync below waits for them. The lock must be held.
bool PipeWireCamera::ReadNode() {
  Worker& worker = *worker_;
  const QString name = worker.name;
  worker.node = static_cast<pw_proxy*>(pw_registry_bind(
      worker.connection.Registry(), worker.nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (!worker.node) {
    return Fail(CaptureError::DeviceError,
                QString("The camera \"%1\" cannot be asked for its formats.").arg(name));
  }
  // Static because PipeWire keeps the pointer to this table for as long as the listener is
  // attached.
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                 const spa_pod* param) {
      auto* worker = static_cast<Worker*>(data);
      if (id == SPA_PARAM_EnumFormat) AddOfferedModes(param, &worker->listedModes);
      if (id == SPA_PARAM_PropInfo) AddControl(param, &worker->listedControls);
      if (id == SPA_PARAM_Props) ReadControlValues(param, &worker->listedControls);
    };
    return e;
  }();
  pw_proxy_add_object_listener(worker.node, &worker.nodeListener, &events, &worker);
  auto* node = reinterpret_cast<pw_node*>(worker.node);
  // The controls' values come after what they are, so each finds its control.
  for (std::uint32_t id : {SPA_PARAM_EnumFormat, SPA_PARAM_PropInfo, SPA_PARAM_Props}) {
    pw_node_enum_params(node, 0, id, 0, UINT32_MAX, nullptr);
  }
  // The daemon answers in order, so once this round trip is back the three listings asked for
  // before it are in.
  const bool answered = worker.connection.Sync(kRoundTripMs);
  modes_ = std::move(worker.listedModes);
  // Copied, not moved: later Props events update the worker's list in place, and RefreshControls
  // copies it again.
  controls_ = worker.listedControls;
  if (!answered) {
    return Fail(CaptureError::DeviceError,
                QString("The camera \"%1\" does not say what it offers.").arg(name));
  }
  if (modes_.empty()) {
    return Fail(CaptureError::NoUsableFormat,
                QString("The camera \"%1\" offers no format that can be shown.").arg(name));
  }
  return true;
}

// Asks for the current values again and waits for them. After a timeout it returns false, and
// controls_ holds whatever had come by then.
bool PipeWireCamera::RefreshControls() {
  if (!worker_ || !worker_->node) return false;
  Worker& worker = *worker_;
  const PipeWireConnection::Lock locked(worker.connection);
  pw_node_enum_params(reinterpret_cast<pw_node*>(worker.node), 0, SPA_PARAM_Props, 0, UINT32_MAX,
                      nullptr);
  const bool answered = worker.connection.Sync(kRoundTripMs);
  controls_ = worker.listedControls;
  return answered;
}

// Sends a value without waiting for its effect; controls_ is left as it is until RefreshControls
// reads the node again. An id the camera does not list is ignored.
void PipeWireCamera::SetControl(std::uint32_t id, std::int32_t value) {
  if (!worker_ || !worker_->node) return;
  const auto control = std::find_if(controls_.begin(), controls_.end(),
                                    [id](const PipeWireControl& c) { return c.id == id; });
  if (control == controls_.end()) return;
  const PipeWireConnection::Lock locked(worker_->connection);
  std::uint8_t buffer[128];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* props = BuildControlValue(&builder, *control, value);
  // A negative result means that the request was not sent; a refusal by the node itself would come
  // later and is not seen here.
  if (pw_node_set_param(reinterpret_cast<pw_node*>(worker_->node), SPA_PARAM_Props, 0, props) < 0) {
    qCDebug(lcCamera) << "the PipeWire camera refuses control" << Qt::hex << id << Qt::dec << "="
                      << value;
  }
}

void PipeWireCamera::UndoControls() {
  // The map is taken out before values are sent, so a second call, as from Release after a dialog
  // has ended, finds nothing to undo.
  const std::map<std::uint32_t, std::int32_t> undo = std::move(undo_);
  undo_.clear();
  for (const auto& [id, value] : undo) SetControl(id, value);
}

// Drops the stream and what belongs to it but leaves the node and the connection, so that another
// mode can be started. Does nothing to a stream that is not there. The lock must be held.
void PipeWireCamera::Disconnect() {
  Worker& worker = *worker_;
  if (worker.stream) {
    // The listener goes first: destroying a stream reports a state change, which would otherwise
    // reach StateChanged.
    spa_hook_remove(&worker.streamListener);
    pw_stream_destroy(worker.stream);
    worker.stream = nullptr;
  }
  worker.negotiated = false;
  // An unread frame was made in the old shape and must not be taken for one of the next stream.
  worker.newest = {};
  worker.streamError.clear();
}

// Replaces the stream by one for exactly this mode and waits for a frame, since a stream may
// connect and still deliver nothing. On failure there is no stream and failure_ says why; going
// back to an earlier mode is left to Switch. The lock must be held.
bool PipeWireCamera::Connect(const PipeWireMode& mode, PipeWireRate rate, Delivery delivery) {
  Worker& worker = *worker_;
  Disconnect();
  // A lost camera stays lost for this worker, and the first reason is reported again; only Open
  // starts over.
  if (worker.lost) {
    failure_ = worker.lostWhy;
    return false;
  }
  worker.mode = mode;
  // Copied with every frame: without the list of rates, which nothing reads from there.
  worker.mode.rates.clear();
  worker.rate = rate;
  worker.delivery = delivery;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Camera", nullptr);
  if (source_.serial) {
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, std::to_string(source_.serial).c_str());
  }
  // The properties belong to the stream from here on, even if it cannot be made, so they are not
  // freed below.
  worker.stream = pw_stream_new(worker.connection.Core(), "lumipic capture", props);
  if (!worker.stream) {
    return Fail(CaptureError::DeviceError,
                QString("The camera \"%1\" cannot be given a stream: %2.")
                    .arg(worker.name, strerror(errno)));
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Worker::StateChanged;
    e.param_changed = &Worker::ParamChanged;
    e.process = &Worker::Process;
    return e;
  }();
  pw_stream_add_listener(worker.stream, &worker.streamListener, &events, &worker);
  std::uint8_t buffer[512];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  // A single format is offered, so the node either gives this one or refuses; there is no other to
  // fall back to.
  const spa_pod* params[] = {BuildExactFormat(&builder, mode, rate)};
  // Buffers come mapped, which is what gives PlanesOfBuffer its data pointers. Realtime processing
  // is not asked for, so converting a frame and logging do not run on PipeWire's data thread.
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(worker.stream, PW_DIRECTION_INPUT, worker.nodeId, flags, params, 1) < 0) {
    Disconnect();
    return Fail(CaptureError::DeviceError,
                QString("The camera \"%1\" cannot be connected.").arg(worker.name));
  }
  // A slow source gets two of its frame intervals besides the deadline.
  const int waitMs = kPipeWireFirstFrameMs + int(std::min(2 * rate.IntervalUs() / 1000, 10000.0));
  // The count runs on across streams, so the first frame of this one shows as a rise and not as a
  // number above zero.
  const std::uint64_t before = worker.frames;
  // Ends on a frame, a loss or a stream error, whichever comes first. At 5 frames a second the
  // interval is 200,000 us, which adds 400 ms to the deadline; the addition stops at 10 s.
  const bool arrived = worker.connection.WaitFor(
      [&] { return worker.frames > before || worker.lost || !worker.streamError.isEmpty(); },
      waitMs);
  if (arrived && worker.frames > before) return true;
  // The texts below are made before Disconnect, which clears streamError.
  const QString asked = ModeText(mode);
  if (worker.lost) {
    failure_ = worker.lostWhy;
  } else if (!worker.streamError.isEmpty()) {
    Fail(CaptureError::DeviceError,
         QString("The camera \"%1\" refused %2: %3.").arg(worker.name, asked, worker.streamError));
  } else {
    Fail(CaptureError::FormatRefused,
         QString("The camera \"%1\" sent no frame of %2 within %3 s: it cannot give that now "
                 "(another program may be showing it in another format), or it is stalled.")
             .arg(worker.name, asked)
             .arg(waitMs / 1000.0, 0, 'g', 3));
  }
  Disconnect();
  return false;
}

// Moves to another mode, rate or delivery, or keeps what ran before. It returns false in the
// second case, with failure_ about the mode asked for.
bool PipeWireCamera::Switch(const PipeWireMode& mode, PipeWireRate rate, Delivery delivery) {
  if (!worker_) return false;
  Worker& worker = *worker_;
  const PipeWireConnection::Lock locked(worker.connection);
  failure_ = {};
  const bool sameStream = connected_ && worker.mode.fourcc == mode.fourcc &&
                          worker.mode.width == mode.width && worker.mode.height == mode.height &&
                          worker.rate == rate;
  if (sameStream) {
    // Only how frames are handed over changes: the stream stays as it is.
    worker.delivery = delivery;
    // The waiting frame was made for the old delivery, so it is dropped; the next one comes in the
    // new shape.
    worker.newest = {};
  } else {
    // Connect overwrites these three before it can fail, so they are copied for the way back.
    const PipeWireMode oldMode = worker.mode;
    const PipeWireRate oldRate = worker.rate;
    const Delivery oldDelivery = worker.delivery;
    if (!Connect(mode, rate, delivery)) {
      // Saved because the attempt to go back may fail as well and write its own reason into
      // failure_.
      const CaptureFailure why = failure_;
      // Back to what ran before; the failure reported is the new mode's.
      connected_ = connected_ && !worker.lost && Connect(oldMode, oldRate, oldDelivery);
      failure_ = why;
      return false;
    }
  }
  connected_ = true;
  // A capacity of 0 means that no frame has been measured yet, and MaxFrameBytes then works it out
  // from the mode.
  shape_ = {worker.mode, worker.rate, delivery, 0};
  if (worker.newest.data) shape_.capacity = worker.newest.capacity;
  return true;
}

// Describes frames as shape_ has them, which ReadFrame brings up to date with the frame it hands
// out. The result is a reference to a cached block that a later call may rebuild, and it is empty
// while nothing is connected.
const std::vector<std::uint8_t>& PipeWireCamera::Format() const {
  const CameraPixelFormat* layout =
      connected_ ? FindCameraPixelFormat(shape_.mode.fourcc) : nullptr;
  if (!layout) {
    format_.clear();
    formatKey_ = {};
    return format_;
  }
  const ServiceFormat service =
      ServiceFormatOf(*layout, shape_.mode.width, shape_.mode.height, shape_.delivery);
  // Compressed frames vary in size, so their upper bound is given. When a larger JPEG raises the
  // capacity, the key changes and the block is made again.
  const std::size_t bytes = layout->kind == PixelKind::Jpeg ? MaxFrameBytes() : service.bytes;
  // Read at every frame: made again only when what it is made from changed.
  const FormatKey key{shape_.mode.fourcc, shape_.mode.width, shape_.mode.height, shape_.delivery,
                      bytes};
  if (key == formatKey_ && !format_.empty()) return format_;
  // Rows run top-down; for uncompressed rows the height says so (YUV rows always do).
  const LONG height =
      service.compression == BI_RGB ? -LONG(shape_.mode.height) : LONG(shape_.mode.height);
  format_ = MakeFormatBlock(int(shape_.mode.width), height, service.bitCount, service.compression,
                            DWORD(bytes), service.colors);
  // Formats with a palette get a grey ramp, stored right behind the header: entry 128 is red,
  // green and blue 128.
  for (int i = 0; i < service.colors; ++i) {
    const RGBQUAD grey{BYTE(i), BYTE(i), BYTE(i), 0};
    std::memcpy(format_.data() + sizeof(BITMAPINFOHEADER) + i * sizeof grey, &grey, sizeof grey);
  }
  formatKey_ = key;
  return format_;
}

// The buffer size a reader has to allow for. The capacity of a frame already seen wins; before
// that, 640 x 480 JPEG is taken as 614,400 bytes plus the tables.
std::size_t PipeWireCamera::MaxFrameBytes() const {
  if (!connected_) return 0;
  if (shape_.capacity) return shape_.capacity;
  const CameraPixelFormat* layout = FindCameraPixelFormat(shape_.mode.fourcc);
  if (!layout) return 0;
  if (layout->kind == PixelKind::Jpeg) return JpegBytes(shape_.mode) + kStandardTablesBytes;
  return ServiceFormatOf(*layout, shape_.mode.width, shape_.mode.height, shape_.delivery).bytes;
}

bool PipeWireCamera::SetFormat(const BITMAPINFOHEADER& header) {
  failure_ = {};
  if (!worker_ || !connected_) {
    failure_ = {CaptureError::DeviceError, "The camera is not connected."};
    return false;
  }
  if (header.biWidth <= 0 || header.biHeight == 0) {
    failure_ = {CaptureError::FormatRefused, "A frame size must be positive."};
    return false;
  }
  const auto width = std::uint32_t(header.biWidth);
  // The sign of the height only gives the order of rows, so -480 and 480 both ask for 480 lines.
  const auto height = std::uint32_t(std::abs(header.biHeight));
  // Modes whose rows need no conversion come first, then the node's order. A request names
  // a format by the service's shape of it or, for YUV, by the format's own code.
  struct Candidate {
    const PipeWireMode* mode;
    Delivery delivery;
  };
  std::vector<Candidate> candidates;
  // The first pass collects what can be handed over as it is, the second what needs converting. If
  // the node lists a converted mode before a native one and both fit the header, the native one
  // still ends up in front.
  for (int pass = 0; pass < 2; ++pass) {
    for (const PipeWireMode& mode : modes_) {
      if (mode.width != width || mode.height != height) continue;
      const CameraPixelFormat* format = FindCameraPixelFormat(mode.fourcc);
      for (Delivery delivery : {Delivery::Own, Delivery::Usual}) {
        if (delivery == Delivery::Own && !HasOwnShape(*format)) continue;
        const bool asIs = delivery == Delivery::Own || NativeShape(*format);
        if (asIs != (pass == 0)) continue;
        if (RequestNames(header, *format, mode.fourcc, delivery)) {
          candidates.push_back({&mode, delivery});
        }
      }
    }
  }
  const QString name = QString::fromStdString(source_.description);
  if (candidates.empty()) {
    failure_ = {CaptureError::FormatRefused,
                QString("The camera \"%1\" offers no %2-bit %3 x %4 frames of that kind; it keeps "
                        "%5 x %6.")
                    .arg(name)
                    .arg(header.biBitCount)
                    .arg(width)
                    .arg(height)
                    .arg(shape_.mode.width)
                    .arg(shape_.mode.height)};
    qCDebug(lcCamera).noquote() << failure_.text;
    return false;
  }
  // Copied, since the candidates only point into modes_.
  const PipeWireMode mode = *candidates.front().mode;
  const PipeWireRate rate = wantedIntervalUs_
                                ? NearestRate(mode.rates, wantedIntervalUs_)
                                : (mode.rates.empty() ? PipeWireRate{0, 1} : mode.rates.front());
  return Switch(mode, rate, candidates.front().delivery);
}

bool PipeWireCamera::SetFrameInterval(std::uint32_t microseconds) {
  // Remembered even when nothing can be changed now, so that a later Open or format change uses
  // it; 0 takes the wish back.
  wantedIntervalUs_ = microseconds;
  if (!connected_ || microseconds == 0) return false;
  const PipeWireMode* mode = nullptr;
  // The modes are searched again for their rates, because the copy in shape_ went through Connect,
  // which clears that list.
  for (const PipeWireMode& known : modes_) {
    if (known.fourcc == shape_.mode.fourcc && known.width == shape_.mode.width &&
        known.height == shape_.mode.height) {
      mode = &known;
    }
  }
  if (!mode || mode->rates.empty()) return false;
  const PipeWireRate rate = NearestRate(mode->rates, microseconds);
  // Already at the nearest rate: true without restarting the stream, which would interrupt the
  // picture.
  if (rate == shape_.rate) return true;
  return Switch(*mode, rate, shape_.delivery);
}

double PipeWireCamera::FrameIntervalInUse() const {
  return connected_ ? shape_.rate.IntervalUs() : 0;
}

std::vector<DeviceFormat> PipeWireCamera::DeviceFormats() const {
  return connected_ ? DeviceFormatsOf(modes_) : std::vector<DeviceFormat>();
}

// Selects a mode by the camera's own code and size and, if given, its exact interval, where
// SetFormat goes by a bitmap header. If nothing fits, the current mode goes on and failure_ names
// both.
bool PipeWireCamera::SetDeviceFormat(const DeviceFormat& asked) {
  failure_ = {};
  if (!worker_ || !connected_) {
    failure_ = {CaptureError::DeviceError, "The camera is not connected."};
    return false;
  }
  for (const PipeWireMode& mode : modes_) {
    if (mode.fourcc != asked.pixelFormat || mode.width != asked.width ||
        mode.height != asked.height) {
      continue;
    }
    PipeWireRate rate = mode.rates.empty() ? PipeWireRate{0, 1} : mode.rates.front();
    const std::uint32_t wanted = wantedIntervalUs_;
    if (asked.HasInterval()) {
      // A rate is the inverse of an interval, so numerator and denominator change places: 30/1
      // frames a second is compared as an interval of 1/30.
      const auto found = std::find_if(mode.rates.begin(), mode.rates.end(), [&](PipeWireRate r) {
        return SameDeviceFormat(asked, {mode.fourcc, mode.width, mode.height, r.denom, r.num});
      });
      // The same size may be listed again with other rates, so the search goes on.
      if (found == mode.rates.end()) continue;
      rate = *found;
      // An explicit interval becomes the standing wish, 33,333 us for 30/1. It is put back below
      // if the switch fails.
      wantedIntervalUs_ = std::uint32_t(rate.IntervalUs());
    } else if (wantedIntervalUs_) {
      rate = NearestRate(mode.rates, wantedIntervalUs_);
    }
    // Frames stay in their own shape when a request chose that and this format has one.
    const CameraPixelFormat* format = FindCameraPixelFormat(mode.fourcc);
    const Delivery delivery = format && HasOwnShape(*format) ? shape_.delivery : Delivery::Usual;
    if (Switch(mode, rate, delivery)) return true;
    wantedIntervalUs_ = wanted;
    return false;
  }
  const QString rate =
      asked.HasInterval() ? QString(" at %1 frames a second").arg(asked.FramesPerSecond()) : "";
  failure_ = {CaptureError::FormatRefused,
              QString("The camera \"%1\" has no %2 %3 x %4 format%5; it keeps %6 x %7.")
                  .arg(QString::fromStdString(source_.description),
                       QString::fromStdString(FourccText(asked.pixelFormat)))
                  .arg(asked.width)
                  .arg(asked.height)
                  .arg(rate)
                  .arg(shape_.mode.width)
                  .arg(shape_.mode.height)};
  qCDebug(lcCamera).noquote() << failure_.text;
  return false;
}

void PipeWireCamera::ServiceDescriptor() {
  // One read takes the whole count and sets it to 0, so several signals are cleared together.
  // EAGAIN means that none was pending.
  std::uint64_t count = 0;
  if (wake_ && read(wake_.Get(), &count, sizeof count) < 0 && errno != EAGAIN) {
    qCDebug(lcCamera) << "the PipeWire camera's wake-up cannot be read:" << strerror(errno);
  }
}

FrameStatus PipeWireCamera::ReadFrame(FrameView* frame) {
  // The frame `frame` held before goes back once this read is over.
  const FrameHold before = std::move(frame->hold);
  if (!worker_ || !connected_) return FrameStatus::Lost;
  Worker& worker = *worker_;
  ReadyFrame ready;
  {
    const PipeWireConnection::Lock locked(worker.connection);
    // Loss comes before a waiting frame, which is then not handed out.
    if (worker.lost) {
      failure_ = worker.lostWhy;
      // Stays readable, so a watcher that missed this read is told again.
      worker.Signal();
      return FrameStatus::Lost;
    }
    if (!worker.newest.data) return FrameStatus::NotReady;
    ready = std::move(worker.newest);
    // Moving a ReadyFrame leaves its raw `data` pointer set, and that pointer is the sign of an
    // unread frame; without this the same frame would be handed out again.
    worker.newest = {};
  }
  // From here on Format and MaxFrameBytes describe the frame being returned.
  shape_ = {ready.mode, ready.rate, ready.delivery, ready.capacity};
  frame->data = ready.data;
  frame->bytes = ready.bytes;
  frame->capturedMs = ready.capturedMs;
  frame->capturedMonotonicUs = ready.capturedMonotonicUs;
  frame->sequence = ready.sequence;
  frame->hold = std::move(ready.hold);
  return FrameStatus::Ready;
}

bool PipeWireCamera::HasDialog(DriverDialog dialog) const {
  if (!connected_) return false;
  // Formats can be chosen whenever a stream runs; the Source dialog needs at least one control to
  // show.
  return dialog == DriverDialog::Format || (dialog == DriverDialog::Source && !controls_.empty());
}

bool PipeWireCamera::ShowDialog(DriverDialog dialog, QWidget* parent) {
  // The same test guards the opening, so asking for a dialog that is not offered returns false and
  // shows nothing.
  if (!HasDialog(dialog)) return false;
  return dialog == DriverDialog::Format ? ShowFormats(parent) : ShowControls(parent);
}
