// One frame for every consumer. A frame format is described once, when the driver's format
// block changes; each frame taken is one PixelFrame, and each form a consumer asks of it (the
// decompressor's bottom-up DIB rows, the upright picture of the frame signal, the preview at
// the window's size) is made once, the later forms from the earlier where that is cheaper than
// converting the frame again.
//
// Threads: a frame has one owner at a time, which alone makes its forms; the pictures it hands
// out are implicitly shared QImages that never change once made, so any thread may keep them.
// Frames are held by std::shared_ptr: whoever holds the last share may reset it for the next
// frame (FramePool), and the memory of its pictures is reused when nobody else holds them.
#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pixels/convert.h"
#include "platform/vfw/vfw.h"

// A driver's format block, read once: the block zero-extended to all its header counts, its
// layout, and the header of the decompressor's output for it.
class FrameFormat {
 public:
  // Null, with the reason in the log, when the block cannot be read.
  static std::shared_ptr<const FrameFormat> Describe(const std::vector<std::uint8_t>& block);
  // True when `block` is the block this format was described from.
  bool DescribedFrom(const std::vector<std::uint8_t>& block) const { return block == given_; }
  // True when `info`, readable for `bytes`, is this format but perhaps for its biSizeImage.
  bool Same(const BITMAPINFO* info, std::size_t bytes) const;

  const DibLayout& Layout() const { return layout_; }
  const std::uint8_t* Block() const { return whole_.data(); }
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(whole_.data()); }
  // The decompressor's output: uncompressed RGB keeps its depth and table; YUV and motion
  // JPEG become 24-bit rows. Null when it has none for this format.
  const BITMAPINFOHEADER* Output() const { return hasOutput_ ? &output_ : nullptr; }
  std::size_t OutputTableBytes() const { return outputTableBytes_; }
  std::size_t OutputStride() const { return outputStride_; }

 private:
  std::vector<std::uint8_t> given_;
  std::vector<std::uint8_t> whole_;
  DibLayout layout_;
  BITMAPINFOHEADER output_{};
  bool hasOutput_ = false;
  std::size_t outputTableBytes_ = 0;
  std::size_t outputStride_ = 0;
};

// The output header a decompressor gives for input `in` of layout `layout`, the bytes of the
// masks and colour table after it, and its stride; false when it has none.
bool ChooseDecompressedOutput(const BITMAPINFOHEADER& in, const DibLayout& layout,
                              BITMAPINFOHEADER* header, std::size_t* tableBytes,
                              std::size_t* stride);
// The output's masks and colour table from the input format's, as far as the input has them.
void CopyDecompressedTable(const std::uint8_t* inputFormat, const DibLayout& layout,
                           std::uint8_t* table);

class PixelFrame {
 public:
  // Takes the frame at `bits` (the driver's memory, borrowed until Release or the next Reset,
  // and kept by `hold` until then when the driver gives one). `upright` says whether its
  // upright picture will be asked for, `preview` whether its preview will, drawn at `drawnAt`
  // (empty: at its own size): the forms made first then serve the later ones.
  void Reset(std::shared_ptr<const FrameFormat> format, const std::uint8_t* bits, std::size_t bytes,
             bool upright, bool preview, QSize drawnAt, std::shared_ptr<const void> hold = {});
  // The driver's memory may go (its buffer goes back to it): forms already made stay, no new
  // one is made.
  void Release();

  const FrameFormat* Format() const { return format_.get(); }
  const std::shared_ptr<const FrameFormat>& SharedFormat() const { return format_; }
  // What keeps the frame's bytes (the driver's hold); null when the driver gave none.
  const std::shared_ptr<const void>& Hold() const { return hold_; }
  const std::uint8_t* Bits() const { return bits_; }
  std::size_t Bytes() const { return bytes_; }

  // Writes the decompressor's output rows (FrameFormat::Output) to `rows`.
  bool WriteDibRows(std::uint8_t* rows);
  // Makes those rows now, kept with the frame, for a WriteDibRows on another thread later;
  // rows that are the frame's own bytes (uncompressed RGB) are left to be copied then.
  bool MakeDibRows();
  // The frame the right way up at its own size: 24-bit RGB rows keep their bytes
  // (QImage::Format_BGR888), every other format becomes 32-bit. Null when it cannot be read.
  const QImage* Upright();
  // The picture to draw at the `drawnAt` given to Reset: the upright one, or one made smaller
  // where that still covers the size drawn at. Null when it cannot be read. A picture made
  // stays after Release.
  const QImage* Preview();

 private:
  bool Make(QImage* image, PixelForm form, const PixelScale& scale);
  PixelScale PreviewScale() const;
  PixelSource Source() const;

  std::shared_ptr<const FrameFormat> format_;
  const std::uint8_t* bits_ = nullptr;
  std::size_t bytes_ = 0;
  std::shared_ptr<const void> hold_;  // keeps bits_ while they are taken
  bool uprightWanted_ = false;
  QSize drawnAt_;
  QImage upright_;
  QImage reduced_;
  std::vector<std::uint8_t> rows_;
  enum class Made : std::uint8_t { No, Yes, Failed };
  Made uprightMade_ = Made::No;
  Made reducedMade_ = Made::No;
  Made rowsMade_ = Made::No;
};

// Frames for one stream, reused: Next gives one that nobody else holds.
class FramePool {
 public:
  std::shared_ptr<PixelFrame> Next();

 private:
  std::vector<std::shared_ptr<PixelFrame>> frames_;
};

// While it lives, `frame` is the one ICImageDecompress looks for: a frame callback that asks
// for this frame's rows gets the form already made, or makes it once for every consumer.
class FrameOffer {
 public:
  explicit FrameOffer(PixelFrame* frame);
  ~FrameOffer();
  FrameOffer(const FrameOffer&) = delete;
  FrameOffer& operator=(const FrameOffer&) = delete;
  // The frame on offer on this thread whose bytes are `bits` in the format `info` (readable
  // for `infoBytes`), holding `bytes`; null when none is.
  static PixelFrame* Find(const BITMAPINFO* info, std::size_t infoBytes, const void* bits,
                          std::size_t bytes);

 private:
  PixelFrame* frame_;
  FrameOffer* outer_;
};

// `format` is the driver's format for the frame: the frame as 32-bit pixels the right way up,
// for the clipboard and the recording's encoder. False when the frame cannot be read.
bool FrameToImage(const std::vector<std::uint8_t>& format, const VIDEOHDR& frame, QImage* image);

// Uncompressed rows into a top-down 32-bit image (0xffRRGGBB). The colour table or masks lie
// inside `info` where its header says (the whole table is read); `bits` must hold `bitsBytes`
// bytes. False, leaving `image` alone, when the header is unreadable or the rows do not fit.
bool DibToImage(const BITMAPINFO* info, const void* bits, std::size_t bitsBytes, QImage* image);
