/*
 * Turns a captured frame's bytes into bottom-up DIB rows, an upright picture or a smaller preview,
 * converting on request and keeping the result. FrameFormat::Describe works out the layout and
 * output header; PixelFrame::Reset then ties a frame's borrowed bytes to that format, and the
 * makers run ConvertPixels over them. The Made flags carry the state: No means not made yet, and
 * Failed stops a second try at a picture until the next Reset. FrameOffer links the offers of one
 * thread into a stack that Find searches by address, size and format. FrameToImage and DibToImage
 * convert on their own, without a PixelFrame.
 */
#include "platform/pixels/frame.h"

#include <libyuv.h>
#include <cstring>

#include "platform/logging.h"

// On false *stride may already have been written, while *header and *tableBytes change on success
// alone.
bool ChooseDecompressedOutput(const BITMAPINFOHEADER& in, const DibLayout& layout,
                              BITMAPINFOHEADER* header, std::size_t* tableBytes,
                              std::size_t* stride) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = layout.width;
  h.biHeight = layout.height;
  h.biPlanes = 1;
  if (IsRgbDib(layout)) {
    h.biBitCount = in.biBitCount;
    h.biCompression = in.biCompression;
    h.biClrUsed = DWORD(layout.colorCount);
    h.biClrImportant = layout.colorCount ? in.biClrImportant : 0;
    *stride = layout.stride;
  } else if (IsYuvCompression(in.biCompression) || in.biCompression == FOURCC_MJPG) {
    // A 640 x 480 YUY2 frame comes out as rows of 640 * 3 = 1920 bytes, so biSizeImage becomes
    // 1920 * 480 = 921600.
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    *stride = DibStride(layout.width, 24);
  } else {
    return false;
  }
  if (*stride == 0 || *stride * std::size_t(layout.height) > kMaxDibBytes) return false;
  h.biSizeImage = DWORD(*stride * std::size_t(layout.height));
  // The output's own header is 40 bytes: masks, if any, follow it, then the colours.
  DibLayout packed;
  if (!DescribeDib(h, &packed)) return false;
  *tableBytes = packed.tableBytes;
  *header = h;
  return true;
}

void CopyDecompressedTable(const std::uint8_t* format, const DibLayout& layout,
                           std::uint8_t* table) {
  if (layout.masksOffset != 0) {
    std::memcpy(table, format + layout.masksOffset, 3 * sizeof(DWORD));
    table += 3 * sizeof(DWORD);
  }
  // colorsPresent must not exceed colorCount, or the unsigned length given to memset would wrap.
  // With 16 of 256 colours present, 64 bytes are copied and the other 960 zeroed.
  const std::size_t present = std::size_t(layout.colorsPresent) * sizeof(RGBQUAD);
  if (present) std::memcpy(table, format + layout.colorsOffset, present);
  std::memset(table + present, 0, std::size_t(layout.colorCount) * sizeof(RGBQUAD) - present);
}

std::shared_ptr<const FrameFormat> FrameFormat::Describe(const std::vector<std::uint8_t>& block) {
  auto format = std::make_shared<FrameFormat>();
  const char* why = nullptr;
  // All the header counts, read no further than the block's real end: colour entries it lacks
  // come out black.
  if (!WholeFormatInto(block.data(), block.size(), &format->whole_, &why) ||
      !DescribeFormat(format->whole_.data(), format->whole_.size(), &format->layout_, &why)) {
    qCDebug(lcCapture) << "driver format refused:" << why;
    return nullptr;
  }
  // Kept as the driver gave it, since DescribedFrom compares against that and whole_ may be
  // longer.
  format->given_ = block;
  // A format without an output is still returned: its pictures can be asked for, while the makers
  // of DIB rows refuse it.
  format->hasOutput_ =
      ChooseDecompressedOutput(format->Info()->bmiHeader, format->layout_, &format->output_,
                               &format->outputTableBytes_, &format->outputStride_);
  return format;
}

bool FrameFormat::Same(const BITMAPINFO* info, std::size_t bytes) const {
  // Everything but biSizeImage, which counts one frame's bytes.
  constexpr std::size_t kSizeAt = offsetof(BITMAPINFOHEADER, biSizeImage);
  // biSizeImage lies at offset 20, so bytes 0 to 19 and those from 24 on are compared. whole_
  // includes the zero-extended entries, so an `info` readable for fewer bytes is no match.
  constexpr std::size_t kAfterSize = kSizeAt + sizeof(DWORD);
  const auto* given = reinterpret_cast<const std::uint8_t*>(info);
  return info && bytes >= whole_.size() && std::memcmp(given, whole_.data(), kSizeAt) == 0 &&
         std::memcmp(given + kAfterSize, whole_.data() + kAfterSize, whole_.size() - kAfterSize) ==
             0;
}

void PixelFrame::Reset(std::shared_ptr<const FrameFormat> format, const std::uint8_t* bits,
                       std::size_t bytes, bool upright, bool preview, QSize drawnAt,
                       std::shared_ptr<const void> hold) {
  format_ = std::move(format);
  hold_ = std::move(hold);
  bits_ = bits;
  bytes_ = bytes;
  // format_ and drawnAt_ must be in place before PreviewScale below reads them.
  drawnAt_ = drawnAt;
  // A preview at the frame's own size is its upright picture.
  uprightWanted_ = upright || (preview && format_ && PreviewScale().reduction == 0);
  uprightMade_ = reducedMade_ = rowsMade_ = Made::No;
  // A picture someone still holds (the frame signal's) is left to them, never written over.
  if (!upright_.isDetached()) upright_ = QImage();
  if (!reduced_.isDetached()) reduced_ = QImage();
}

// Clearing bits_ is what stops new forms, as the makers test it. format_ and the Made flags stay,
// so finished rows and pictures can still be handed out.
void PixelFrame::Release() {
  bits_ = nullptr;
  hold_.reset();
}

// The result points into format_ and the borrowed frame bytes, so it must be used up before the
// next Reset or Release.
PixelSource PixelFrame::Source() const {
  PixelSource source;
  source.layout = format_->Layout();
  source.format = format_->Block();
  source.bits = bits_;
  source.bytes = bytes_;
  return source;
}

bool PixelFrame::Make(QImage* image, PixelForm form, const PixelScale& scale) {
  const QImage::Format shape =
      form == PixelForm::Bgr24 ? QImage::Format_BGR888 : QImage::Format_RGB32;
  // A picture of the right size and format that nobody shares is written over in place. A shared
  // one is replaced first, since bits() on it would copy the old pixels merely to have them
  // overwritten.
  if (image->width() != scale.width || image->height() != scale.height ||
      image->format() != shape || !image->isDetached()) {
    *image = QImage(scale.width, scale.height, shape);
    if (image->isNull()) {
      qCWarning(lcCapture) << "no memory for a" << scale.width << "x" << scale.height << "picture";
      return false;
    }
  }
  PixelTarget target;
  target.form = form;
  target.top = image->bits();
  target.stride = image->bytesPerLine();
  target.reduction = scale.reduction;
  target.width = scale.width;
  target.height = scale.height;
  return ConvertPixels(Source(), target);
}

const QImage* PixelFrame::Upright() {
  if (uprightMade_ == Made::No && format_ && bits_) {
    const DibLayout& layout = format_->Layout();
    // 24-bit rows keep their bytes; everything else is made 32-bit, which draws fastest.
    const bool bgr = layout.compression == BI_RGB && layout.bitCount == 24;
    uprightMade_ = Make(&upright_, bgr ? PixelForm::Bgr24 : PixelForm::Bgrx32,
                        {layout.width, layout.height, 1})
                       ? Made::Yes
                       : Made::Failed;
  }
  return uprightMade_ == Made::Yes ? &upright_ : nullptr;
}

// The preview's scale; a reduction of 0 stands for the frame's own size.
PixelScale PixelFrame::PreviewScale() const {
  const DibLayout& layout = format_->Layout();
  PixelScale scale = ScaleFor(layout, drawnAt_);
  // Zero is a mark for Reset and Preview, which turn to the upright picture on seeing it; it must
  // not reach Make as a reduction.
  if (scale.width == layout.width && scale.height == layout.height) scale.reduction = 0;
  return scale;
}

const QImage* PixelFrame::Preview() {
  if (!format_) return nullptr;
  // An upright picture that exists or is wanted anyway is handed out even where a smaller one
  // would do, which saves a second conversion.
  if (uprightWanted_ || uprightMade_ == Made::Yes) return Upright();
  const PixelScale scale = PreviewScale();
  if (scale.reduction == 0) return Upright();
  if (reducedMade_ == Made::No && bits_) {
    reducedMade_ = Make(&reduced_, PixelForm::Bgrx32, scale) ? Made::Yes : Made::Failed;
  }
  return reducedMade_ == Made::Yes ? &reduced_ : nullptr;
}

bool PixelFrame::MakeDibRows() {
  if (rowsMade_ != Made::No) return rowsMade_ == Made::Yes;
  if (!format_ || !format_->Output() || !bits_) return false;
  // Nothing is stored for RGB rows, so the driver's bytes must still be held when WriteDibRows
  // copies them; after Release that call returns false.
  if (IsRgbDib(format_->Layout())) return true;
  const std::size_t bytes = format_->OutputStride() * std::size_t(format_->Layout().height);
  if (rows_.size() != bytes) rows_.resize(bytes);
  rowsMade_ = Made::No;
  // rowsMade_ is not Yes here, so WriteDibRows converts into rows_ instead of copying rows_ onto
  // itself.
  const bool made = WriteDibRows(rows_.data());
  rowsMade_ = made ? Made::Yes : Made::Failed;
  return made;
}

// `rows` must have room for OutputStride() times the frame's height.
bool PixelFrame::WriteDibRows(std::uint8_t* rows) {
  if (rowsMade_ == Made::Yes) {
    std::memcpy(rows, rows_.data(), rows_.size());
    return true;
  }
  if (!format_ || !format_->Output() || !bits_) return false;
  const DibLayout& layout = format_->Layout();
  if (IsRgbDib(layout)) return CopyDibRows(Source(), rows);
  const std::ptrdiff_t stride = std::ptrdiff_t(format_->OutputStride());
  // The picture's top row goes last in memory: with 480 rows of 1920 bytes it starts at 479 * 1920
  // = 919680, and the negative stride walks back to `rows`.
  std::uint8_t* top = rows + (layout.height - 1) * stride;
  if (uprightWanted_ || uprightMade_ == Made::Yes) {
    // The upright picture serves the other consumers too: made once, turned over here.
    const QImage* upright = Upright();
    // RGB inputs have returned by now, so the upright picture is 32-bit, as ARGBToRGB24 needs; the
    // fourth byte of each pixel is dropped.
    return upright && libyuv::ARGBToRGB24(upright->constBits(), int(upright->bytesPerLine()), top,
                                          int(-stride), layout.width, layout.height) == 0;
  }
  PixelTarget target;
  target.form = PixelForm::Bgr24;
  target.top = top;
  target.stride = -stride;
  target.width = layout.width;
  target.height = layout.height;
  return ConvertPixels(Source(), target);
}

std::shared_ptr<PixelFrame> FramePool::Next() {
  for (const std::shared_ptr<PixelFrame>& frame : frames_) {
    // A count of one is the pool's own share. The frame still has its last contents, so the taker
    // must call Reset.
    if (frame.use_count() == 1) return frame;
  }
  // Every frame kept is still held (a slow consumer): one more, kept while there are few.
  auto frame = std::make_shared<PixelFrame>();
  constexpr std::size_t kKept = 4;
  // With four kept, a fifth frame is handed out but not stored, and goes when its last holder lets
  // go.
  if (frames_.size() < kKept) frames_.push_back(frame);
  return frame;
}

namespace {

thread_local FrameOffer* offered = nullptr;

}  // namespace

// outer_ takes the previous offer before the body replaces it. The destructor puts it back, so
// offers must end in reverse order, on the thread that made them.
FrameOffer::FrameOffer(PixelFrame* frame) : frame_(frame), outer_(offered) { offered = this; }

FrameOffer::~FrameOffer() { offered = outer_; }

PixelFrame* FrameOffer::Find(const BITMAPINFO* info, std::size_t infoBytes, const void* bits,
                             std::size_t bytes) {
  for (FrameOffer* offer = offered; offer; offer = offer->outer_) {
    PixelFrame* frame = offer->frame_;
    // The cheap tests come first and the format's byte comparison last. A released frame has null
    // bits and is passed over.
    if (frame && frame->Bits() && frame->Bits() == bits && frame->Bytes() == bytes &&
        frame->Format() && frame->Format()->Same(info, infoBytes)) {
      return frame;
    }
  }
  return nullptr;
}

bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image) {
  // An empty frame has no rows to show.
  if (!frame.lpData || frame.dwBytesUsed == 0) {
    qCDebug(lcCapture) << "frame not read: it holds no bytes";
    return false;
  }
  // Frames come on one thread at a time; the whole format's memory is kept from frame to frame.
  thread_local std::vector<std::uint8_t> whole;
  PixelSource source;
  const char* why = nullptr;
  if (!WholeFormatInto(format.data(), format.size(), &whole, &why) ||
      !DescribeFormat(whole.data(), whole.size(), &source.layout, &why)) {
    qCDebug(lcCapture) << "frame not read: driver format refused:" << why;
    return false;
  }
  // The layout was described from `whole`, so its offsets apply there; `format` may be shorter.
  source.format = whole.data();
  source.bits = frame.lpData;
  source.bytes = frame.dwBytesUsed;
  const int width = source.layout.width, height = source.layout.height;
  // Moving the picture out reuses its memory and leaves a single owner, so bits() below makes no
  // copy.
  QImage out = image->width() == width && image->height() == height &&
                       image->format() == QImage::Format_RGB32 && image->isDetached()
                   ? std::move(*image)
                   : QImage(width, height, QImage::Format_RGB32);
  if (out.isNull()) return false;
  PixelTarget target;
  target.form = PixelForm::Bgrx32;
  target.top = out.bits();
  target.stride = out.bytesPerLine();
  target.width = width;
  target.height = height;
  // The picture goes back to `image` even when the conversion fails, so on false its pixels must
  // not be relied on.
  const bool ok = ConvertPixels(source, target);
  *image = std::move(out);
  return ok;
}

bool DibToImage(const BITMAPINFO* info, const void* bits, std::size_t bitsBytes, QImage* image) {
  if (!info || !bits) return false;
  PixelSource source;
  if (!DescribeDib(info->bmiHeader, &source.layout) || !IsRgbDib(source.layout)) return false;
  if (source.layout.imageBytes > bitsBytes) return false;
  QImage out(source.layout.width, source.layout.height, QImage::Format_RGB32);
  if (out.isNull()) return false;
  source.format = reinterpret_cast<const std::uint8_t*>(info);
  source.bits = static_cast<const std::uint8_t*>(bits);
  source.bytes = bitsBytes;
  PixelTarget target;
  target.form = PixelForm::Bgrx32;
  target.top = out.bits();
  target.stride = out.bytesPerLine();
  target.width = source.layout.width;
  target.height = source.layout.height;
  // The rows went into a separate picture, so a failure here costs the caller nothing already in
  // `image`.
  if (!ConvertPixels(source, target)) return false;
  *image = std::move(out);
  return true;
}
