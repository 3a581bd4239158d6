/*
 * Draws moving colour bars with the frame number stamped along the top, and serves them as a
 * capture driver. ReadFrame takes a buffer, lets Render paint 32-bit pixels into `pixels_`, and
 * lets Encode convert those to the current format. A timerfd sets the pace: ServiceDescriptor
 * counts its ticks and notes the time of the newest, which the next successful ReadFrame uses as
 * the capture time and then clears. SetFormat and SetDeviceFormat both build the new format with
 * TestPatternFormat and replace the old one only when that succeeds.
 */
#include "platform/vfw/drivers/test_pattern.h"

#include <turbojpeg.h>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <libyuv.h>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/logging.h"
#include "platform/vfw/stream_clock.h"
#include "platform/win32/dib.h"

namespace {

constexpr std::uint32_t kBars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                    0xff00ff, 0xff0000, 0x0000ff, 0x000000};
constexpr int kStampCells = 16;

// These widths are divided by, so they must not reach 0 in a tiny picture. At 320 x 240 a bar is
// 40 pixels wide, a stamp cell 20, and the stamp 15 rows high.
int BarWidth(int width) { return std::max(1, width / 8); }
int CellWidth(int width) { return std::max(1, width / kStampCells); }
int StampHeight(int height) { return std::max(2, height / 16); }

// 3-3-2 palette: every bar colour has an exact entry.
std::uint8_t PaletteIndex(std::uint32_t rgb) {
  // Keeps the top three bits of red and green and the top two of blue: yellow, 0xffff00, becomes 7
  // << 5 | 7 << 2 | 0 = 252. PaletteEntry must split the index the same way.
  return std::uint8_t((rgb >> 21 & 0x7) << 5 | (rgb >> 13 & 0x7) << 2 | (rgb >> 6 & 0x3));
}

RGBQUAD PaletteEntry(int index) {
  // Repeats the three bits to fill eight, so that 0 stays 0 and 7 becomes 255; 5 gives 182. Blue's
  // two bits are multiplied by 0x55 to the same end, giving 0, 85, 170 or 255.
  auto expand3 = [](int v) { return BYTE(v << 5 | v << 2 | v >> 1); };
  const int b = index & 3;
  return RGBQUAD{BYTE(b * 0x55), expand3(index >> 2 & 7), expand3(index >> 5 & 7), 0};
}

bool Serves(int width, int height, int bitCount, DWORD compression) {
  // In YUY2 and UYVY two neighbouring pixels share their colour, so an odd width would leave half
  // a pair. The lower bound on the height also turns away top-down formats, whose height is
  // negative; the drawing code counts on that.
  if (width < kTestPatternMinSide || width > kTestPatternMaxWidth || width % 2) return false;
  if (height < kTestPatternMinSide || height > kTestPatternMaxHeight || height % 2) return false;
  switch (compression) {
    case BI_RGB:
      return bitCount == 8 || bitCount == 16 || bitCount == 24 || bitCount == 32;
    case FOURCC_YUY2:
    case FOURCC_UYVY:
      return bitCount == 16;
    case FOURCC_MJPG:
      return bitCount == 24;
    default:
      return false;
  }
}

const BITMAPINFOHEADER& HeaderOf(const std::vector<std::uint8_t>& format) {
  // The block must hold at least a header. The reference points into the vector, so it ends when
  // the format is replaced.
  return *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

// The shortest frame interval the clock runs at, as the preview timer's shortest.
constexpr std::uint32_t kShortestIntervalUs = 1000;

timespec TimespecOf(std::int64_t ns) {
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

}  // namespace

std::uint32_t TestPatternColor(std::uint32_t frame, int x, int y, int width, int height,
                               const TestPatternOptions& options) {
  if (y < StampHeight(height) && x < kStampCells * CellWidth(width)) {
    // The leftmost cell is the highest of 16 bits, white for 1: frame 5 lights cells 13 and 15,
    // counted from 0. The stamp starts over after frame 65535.
    const int bit = x / CellWidth(width);
    return (frame >> (kStampCells - 1 - bit)) & 1 ? 0xffffff : 0x000000;
  }
  const int period = BarWidth(width) * 8;
  // Worked out in 64 bits, so a large frame number times the motion does not overflow. At 320 wide
  // with a motion of 2, pixel 100 of frame 10 lies at 120, in bar 3. A width that is no multiple
  // of 8 starts the bars again at the right: 100 gives a period of 96, and at frame 0 the last
  // four columns show the first bar.
  const int shifted =
      int((std::uint64_t(x) + std::uint64_t(frame) * std::uint64_t(options.motion)) % period);
  const int bar = shifted / BarWidth(width);
  // Eight even steps from white to black: bar 3 gives 255 - 109 = 146, and the multiplication
  // copies that value into all three channels.
  if (options.greySteps) return 0x010101u * std::uint32_t(255 - bar * 255 / 7);
  return kBars[bar];
}

void RenderTestPattern(std::uint32_t frame, int width, int height, std::uint32_t* pixels,
                       const TestPatternOptions& options) {
  // Bars are the same on every row: build one row, copy it, then stamp the number.
  for (int x = 0; x < width; ++x) {
    // Asks for the row just below the stamp, so that this row holds bars only and can be copied to
    // the rest.
    pixels[x] =
        0xff000000u | TestPatternColor(frame, x, StampHeight(height), width, height, options);
  }
  for (int y = 1; y < height; ++y) {
    std::memcpy(pixels + std::size_t(y) * width, pixels, std::size_t(width) * 4);
  }
  // Below 16 pixels wide, sixteen one-pixel cells would run past the end of the row.
  const int stampWidth = std::min(width, kStampCells * CellWidth(width));
  for (int y = 0; y < std::min(height, StampHeight(height)); ++y) {
    for (int x = 0; x < stampWidth; ++x) {
      pixels[std::size_t(y) * width + x] =
          0xff000000u | TestPatternColor(frame, x, y, width, height);
    }
  }
}

std::vector<std::uint8_t> TestPatternFormat(int width, int height, int bitCount,
                                            DWORD compression) {
  // An empty block is how callers learn that a format is refused.
  if (!Serves(width, height, bitCount, compression)) return {};
  const int colors = bitCount == 8 ? 256 : 0;
  DWORD sizeImage;
  if (compression == BI_RGB) {
    sizeImage = DWORD(DibStride(width, bitCount) * height);
  } else if (compression == FOURCC_MJPG) {
    // A JPEG's size is not known beforehand, so this is the most one can take. ReadFrame sizes its
    // buffer by it, and the subsampling has to match the one Encode compresses with.
    sizeImage = DWORD(tjBufSize(width, height, TJSAMP_422));
  } else {
    // Two bytes a pixel without padding between rows, matching the stride of width * 2 that Encode
    // passes on.
    sizeImage = DWORD(std::size_t(width) * height * 2);
  }
  std::vector<std::uint8_t> format =
      MakeFormatBlock(width, height, bitCount, compression, sizeImage, colors);
  for (int i = 0; i < colors; ++i) {
    const RGBQUAD entry = PaletteEntry(i);
    std::memcpy(format.data() + sizeof(BITMAPINFOHEADER) + i * sizeof entry, &entry, sizeof entry);
  }
  return format;
}

TestPatternDriver::TestPatternDriver() : format_(TestPatternFormat(320, 240, 24, BI_RGB)) {}

TestPatternDriver::~TestPatternDriver() {
  if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
  if (clock_ >= 0) close(clock_);
}

bool TestPatternDriver::Open() {
  frame_ = 0;
  // Both clocks start together, so times since opening agree whether they come from a tick or from
  // `sinceOpen_`.
  sinceOpen_.start();
  openedNs_ = StreamClockNs();
  if (clock_ < 0) {
    clock_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Without its clock the pattern still serves every read; it is then read at the preview
    // rate like a driver without a descriptor.
    if (clock_ < 0) qCWarning(lcCapture) << "the test pattern has no clock:" << strerror(errno);
  }
  StartClock();
  return true;
}

void TestPatternDriver::StartClock() {
  ticks_ = 0;
  tickMs_ = -1;
  if (clock_ < 0) return;
  clockStartNs_ = StreamClockNs();
  // The schedule is absolute, with tick n due at the start plus n periods, so lateness in reading
  // does not add up. ServiceDescriptor works out tick times by the same rule, which needs
  // StreamClockNs to run on CLOCK_MONOTONIC like the timer.
  const std::int64_t periodNs = std::int64_t(intervalUs_) * 1000;
  itimerspec schedule{};
  schedule.it_interval = TimespecOf(periodNs);
  schedule.it_value = TimespecOf(clockStartNs_ + periodNs);
  if (timerfd_settime(clock_, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
    qCWarning(lcCapture) << "the test pattern's clock cannot be set:" << strerror(errno);
  }
}

bool TestPatternDriver::SetFrameInterval(std::uint32_t microseconds) {
  const std::uint32_t interval = std::max(microseconds, kShortestIntervalUs);
  // Asking again for the current rate leaves the ticks where they are. Before Open a new rate is
  // only stored, and Open starts the clock with it.
  if (interval != intervalUs_) {
    intervalUs_ = interval;
    // The new rate starts from now, as a camera's stream starts again with a new rate.
    if (sinceOpen_.isValid()) StartClock();
  }
  return true;
}

void TestPatternDriver::ServiceDescriptor() {
  std::uint64_t expired = 0;
  // The read gives the number of periods since the last read. It fails when none has passed, as
  // the descriptor does not block, and the state stays as it was.
  if (clock_ < 0 || read(clock_, &expired, sizeof expired) != sizeof expired) return;
  // Ticks that passed while nobody read the clock are frames nobody saw: the next frame is
  // made for the newest tick.
  ticks_ += expired;
  const std::int64_t tickNs = clockStartNs_ + std::int64_t(ticks_) * intervalUs_ * 1000;
  // The same tick on two scales: milliseconds since opening, and nanoseconds on the stream clock.
  // A value of 0 or more in `tickMs_` also marks a tick that no frame has used yet.
  tickMs_ = std::max<std::int64_t>(0, (tickNs - openedNs_) / 1000000);
  tickNs_ = tickNs;
}

void TestPatternDriver::Render() {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  const int width = header.biWidth, height = header.biHeight;
  pixels_.resize(std::size_t(width) * height);
  RenderTestPattern(frame_, width, height, pixels_.data(), options_);
  if (!options_.caption) return;
  // The image wraps `pixels_` without copying, so the caption is painted straight into what Encode
  // reads next.
  QImage picture(reinterpret_cast<uchar*>(pixels_.data()), width, height, width * 4,
                 QImage::Format_RGB32);
  QPainter painter(&picture);
  QFont font = painter.font();
  // At 240 rows the letters are 20 pixels high and the caption's box takes the bottom 30 rows.
  font.setPixelSize(std::max(8, height / 12));
  painter.setFont(font);
  const QString caption = QString("frame %1  %2 ms").arg(frame_).arg(sinceOpen_.elapsed());
  const QRect box(0, height - font.pixelSize() * 3 / 2, width, font.pixelSize() * 3 / 2);
  painter.fillRect(box, Qt::black);
  painter.setPen(Qt::white);
  painter.drawText(box, Qt::AlignCenter, caption);
}

const std::vector<std::uint8_t>& TestPatternDriver::Format() const { return format_; }

bool TestPatternDriver::SetFormat(const BITMAPINFOHEADER& header) {
  failure_ = {};
  std::vector<std::uint8_t> format =
      TestPatternFormat(header.biWidth, header.biHeight, header.biBitCount, header.biCompression);
  if (format.empty()) return false;
  format_ = std::move(format);
  return true;
}

namespace {

// The pattern's pixel formats by the devices' codes, and how the service asks for each.
struct PatternPixelFormat {
  std::uint32_t code;
  int bitCount;
  DWORD compression;
};
constexpr PatternPixelFormat kPatternPixelFormats[] = {
    {MakeFourCC('Y', 'U', 'Y', 'V'), 16, FOURCC_YUY2},
    {MakeFourCC('U', 'Y', 'V', 'Y'), 16, FOURCC_UYVY},
    {MakeFourCC('M', 'J', 'P', 'G'), 24, FOURCC_MJPG},
    {MakeFourCC('B', 'G', 'R', '3'), 24, BI_RGB},  // B G R, as a 24-bit DIB's rows
    {MakeFourCC('X', 'R', '2', '4'), 32, BI_RGB},  // B G R X
    {MakeFourCC('X', 'R', '1', '5'), 16, BI_RGB},  // X R5 G5 B5, little-endian
    {MakeFourCC('P', 'A', 'L', '8'), 8, BI_RGB},
};
constexpr std::uint32_t kPatternSizes[][2] = {{160, 120},  {320, 240},   {640, 480},
                                              {1280, 720}, {1920, 1080}, {3840, 2160}};
constexpr std::uint32_t kPatternRates[] = {60, 30, 15, 5};

}  // namespace

std::vector<DeviceFormat> TestPatternFormats() {
  std::vector<DeviceFormat> formats;
  for (const PatternPixelFormat& pixels : kPatternPixelFormats) {
    for (const auto& size : kPatternSizes) {
      for (std::uint32_t rate : kPatternRates) {
        formats.push_back({pixels.code, size[0], size[1], 1, rate});
      }
    }
  }
  return formats;
}

bool TestPatternDriver::SetDeviceFormat(const DeviceFormat& asked) {
  failure_ = {};
  const PatternPixelFormat* pixels = nullptr;
  for (const PatternPixelFormat& known : kPatternPixelFormats) {
    // An unknown code leaves `pixels` null, which leaves the format empty and ends in the refusal
    // below.
    if (known.code == asked.pixelFormat) pixels = &known;
  }
  // An interval of 1/30 second becomes 33333.3 microseconds here and is rounded to 33333 when it
  // is set. A request without an interval keeps the current rate.
  const double intervalUs = asked.HasInterval()
                                ? 1e6 * asked.intervalNumerator / asked.intervalDenominator
                                : double(intervalUs_);
  std::vector<std::uint8_t> format;
  // The size is compared while still unsigned, so a value too large for an int never reaches the
  // casts.
  if (pixels && asked.width <= std::uint32_t(kTestPatternMaxWidth) &&
      asked.height <= std::uint32_t(kTestPatternMaxHeight)) {
    format = TestPatternFormat(int(asked.width), int(asked.height), pixels->bitCount,
                               pixels->compression);
  }
  // Format and rate are both judged before either is changed, so a refusal leaves the driver as it
  // was. The upper limit keeps the interval within the 32 bits it is stored in.
  if (format.empty() || intervalUs < kShortestIntervalUs || intervalUs > UINT32_MAX) {
    failure_ = {CaptureError::FormatRefused,
                QString("The test pattern has no %1 x %2 format of that kind at that rate; it "
                        "keeps %3 x %4.")
                    .arg(asked.width)
                    .arg(asked.height)
                    .arg(HeaderOf(format_).biWidth)
                    .arg(HeaderOf(format_).biHeight)};
    return false;
  }
  format_ = std::move(format);
  SetFrameInterval(std::uint32_t(std::lround(intervalUs)));
  return true;
}

std::size_t TestPatternDriver::MaxFrameBytes() const { return HeaderOf(format_).biSizeImage; }

FrameStatus TestPatternDriver::ReadFrame(FrameView* frame) {
  FrameHold hold;
  std::uint8_t* const buffer = encoded_.Take(MaxFrameBytes(), &hold);
  // Here, and when encoding fails, the read ends before the frame number or the tick is touched,
  // so the next read makes the same frame for the same tick.
  if (!buffer) return FrameStatus::NotReady;
  Render();
  std::size_t used = 0;
  if (!Encode(buffer, MaxFrameBytes(), &used)) return FrameStatus::NotReady;
  frame->data = buffer;
  frame->bytes = used;
  // `data` points into a buffer taken from `encoded_`, so its hold has to travel with the view.
  frame->hold = std::move(hold);
  // Made for the clock's newest tick; a frame asked for between ticks is made now.
  // A tick taken after a frame made between ticks is no earlier than that frame: capture times
  // never go back.
  frame->capturedMs =
      std::max<std::int64_t>(tickMs_ >= 0 ? tickMs_ : sinceOpen_.elapsed(), lastCapturedMs_);
  // The same rule on the stream clock, in microseconds. If the last frame was made between ticks
  // at 50 ms and a tick of 49 ms is read afterwards, the new frame says 50 ms as well.
  frame->capturedMonotonicUs = std::max<std::int64_t>(
      tickMs_ >= 0 ? tickNs_ / 1000 : StreamClockNs() / 1000, lastCapturedUs_);
  lastCapturedMs_ = frame->capturedMs;
  lastCapturedUs_ = frame->capturedMonotonicUs;
  // The tick is used up: another read before the next one takes the present time instead.
  tickMs_ = -1;
  ++frame_;
  return FrameStatus::Ready;
}

bool TestPatternDriver::Encode(std::uint8_t* buffer, std::size_t capacity, std::size_t* bytesUsed) {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  const int width = header.biWidth, height = header.biHeight;
  // In memory each pixel is blue, green, red and a filler byte. libyuv calls that order ARGB,
  // after the little-endian word, and TurboJPEG calls it BGRX.
  const auto* argb = reinterpret_cast<const std::uint8_t*>(pixels_.data());
  const int argbStride = width * 4;
  if (header.biCompression == FOURCC_MJPG) {
    // Made at the first MJPG frame and kept for later ones; the destructor frees it.
    if (!jpeg_) jpeg_ = tjInitCompress();
    unsigned char* out = buffer;
    // In: the room in the buffer; out: the length of the JPEG. TJFLAG_NOREALLOC makes the
    // compressor write into the caller's buffer instead of allocating one of its own.
    unsigned long size = capacity;
    if (!jpeg_ ||
        tjCompress2(static_cast<tjhandle>(jpeg_), argb, width, argbStride, height, TJPF_BGRX, &out,
                    &size, TJSAMP_422, 85, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
      return false;
    }
    *bytesUsed = size;
    return true;
  }
  if (capacity < header.biSizeImage) return false;
  *bytesUsed = header.biSizeImage;
  if (header.biCompression == FOURCC_YUY2) {
    return libyuv::ARGBToYUY2(argb, argbStride, buffer, width * 2, width, height) == 0;
  }
  if (header.biCompression == FOURCC_UYVY) {
    return libyuv::ARGBToUYVY(argb, argbStride, buffer, width * 2, width, height) == 0;
  }
  // Uncompressed rows run bottom-up.
  const std::size_t stride = DibStride(width, header.biBitCount);
  // A negative height makes libyuv flip the picture as it converts. The 16-bit and 8-bit formats
  // go on to the loop below, which does the same by reading the source from its last row upwards.
  switch (header.biBitCount) {
    case 32:
      return libyuv::ARGBCopy(argb, argbStride, buffer, int(stride), width, -height) == 0;
    case 24:
      return libyuv::ARGBToRGB24(argb, argbStride, buffer, int(stride), width, -height) == 0;
    default:
      break;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* src = pixels_.data() + std::size_t(height - 1 - y) * width;
    std::uint8_t* row = buffer + std::size_t(y) * stride;
    // Clears the padding at the row's end too: 322 pixels at 8 bits take 324 bytes, and the last
    // two would otherwise keep whatever the buffer held.
    std::memset(row, 0, stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = src[x];
      if (header.biBitCount == 8) {
        row[x] = PaletteIndex(p);
      } else {
        // Keeps the top five bits of each colour, with red highest: 0xff0000 becomes 0x7c00.
        const std::uint16_t v =
            std::uint16_t((p >> 19 & 0x1f) << 10 | (p >> 11 & 0x1f) << 5 | (p >> 3 & 0x1f));
        std::memcpy(row + 2 * x, &v, 2);
      }
    }
  }
  return true;
}

void TestPatternDriver::DrawOverlay(QPainter& painter, const QRect& target, bool scaled) {
  const BITMAPINFOHEADER& header = HeaderOf(format_);
  Render();
  // The overlay shares its frame counter with ReadFrame, so a number shown here is missing from
  // the frames read.
  ++frame_;
  // Wraps `pixels_` without copying, so it has to be drawn before the next Render.
  const QImage image(reinterpret_cast<const uchar*>(pixels_.data()), header.biWidth,
                     header.biHeight, header.biWidth * 4, QImage::Format_RGB32);
  if (scaled) {
    painter.drawImage(target, image);
  } else {
    painter.drawImage(target.topLeft(), image);
  }
}
