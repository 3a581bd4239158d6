// The image decompressor: every frame format the drivers produce becomes one packed,
// bottom-up DIB in a global memory block. Uncompressed RGB keeps its depth and colour table;
// YUV (packed and planar) and MJPEG frames become 24-bit rows. A frame that a capture window
// is handing over gets the rows its other consumers share.
#include <algorithm>
#include <cstring>

#include "platform/logging.h"
#include "platform/pixels/convert.h"
#include "platform/pixels/frame.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/gui_thread.h"

namespace {

bool SameShape(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b) {
  return a.biWidth == b.biWidth && RowsOfHeight(a.biHeight) == RowsOfHeight(b.biHeight) &&
         a.biBitCount == b.biBitCount && a.biCompression == b.biCompression;
}

// A block for `header`'s rows after its header and `tableBytes` of table. Rows copied or
// converted start a cache line, which copies need to run at full speed (at 160x120, 1.2x the
// copy's time without it, 1.05x with it). libjpeg-turbo's decoder was measured slower into
// such rows at small sizes, so its rows lie where they fall.
HGLOBAL OutputBlock(const BITMAPINFOHEADER& header, std::size_t tableBytes, bool aligned) {
  const std::size_t rowsOffset = sizeof(BITMAPINFOHEADER) + tableBytes;
  const std::size_t blockBytes = rowsOffset + header.biSizeImage;
  const HGLOBAL block = aligned ? GlobalAllocAligningOffset(GMEM_MOVEABLE, blockBytes, rowsOffset)
                                : GlobalAlloc(GMEM_MOVEABLE, blockBytes);
  if (block == 0) qCWarning(lcDecompress) << "no memory for a decompressed frame";
  return block;
}

// The rows made by `write` into a new block; 0 when they could not be made.
template <class Write>
HGLOBAL MakeBlock(const BITMAPINFOHEADER& header, std::size_t tableBytes, bool aligned,
                  const std::uint8_t* inputFormat, const DibLayout& layout, Write write) {
  const HGLOBAL block = OutputBlock(header, tableBytes, aligned);
  if (block == 0) return 0;
  auto* dib = static_cast<std::uint8_t*>(GlobalLock(block));
  std::memcpy(dib, &header, sizeof header);
  if (tableBytes) CopyDecompressedTable(inputFormat, layout, dib + sizeof header);
  const bool ok = write(dib + sizeof header + tableBytes);
  GlobalUnlock(block);
  if (!ok) {
    qCDebug(lcDecompress) << "frame does not hold a whole picture";
    GlobalFree(block);
    return 0;
  }
  return block;
}

}  // namespace

HANDLE lumipic::platform::ICImageDecompress(HIC, UINT, const BITMAPINFO* inputFormat,
                                            const void* inputBits, const BITMAPINFO* outputFormat) {
  // The input may lie in a global block, and the output is one.
  if (!GuiThreadOrRefuse(GuiCall::ICImageDecompress)) return 0;
  if (!inputFormat || !inputBits) {
    qCDebug(lcDecompress) << "no input format or no frame bytes";
    return 0;
  }
  const std::size_t formatBytes = GlobalBytesFrom(inputFormat);
  const BITMAPINFOHEADER& in = inputFormat->bmiHeader;
  // The frame a capture window is handing over: described already, its rows perhaps made.
  if (formatBytes >= sizeof(BITMAPINFOHEADER)) {
    if (PixelFrame* frame = FrameOffer::Find(inputFormat, formatBytes, inputBits, in.biSizeImage);
        frame && frame->Format()->Output()) {
      const FrameFormat& format = *frame->Format();
      if (outputFormat && !SameShape(outputFormat->bmiHeader, *format.Output())) {
        qCDebug(lcDecompress) << "asked for an output format it does not produce";
        return 0;
      }
      return MakeBlock(*format.Output(), format.OutputTableBytes(), in.biCompression != FOURCC_MJPG,
                       format.Block(), format.Layout(),
                       [frame](std::uint8_t* rows) { return frame->WriteDibRows(rows); });
    }
  }

  // A format inside a global block is read no further than the block's end.
  PixelSource source;
  const char* why = nullptr;
  if (!DescribeFormat(inputFormat, formatBytes, &source.layout, &why)) {
    qCDebug(lcDecompress) << "input format refused:" << why;
    return 0;
  }
  const DibLayout& layout = source.layout;
  BITMAPINFOHEADER header{};
  std::size_t tableBytes = 0, stride = 0;
  if (!ChooseDecompressedOutput(in, layout, &header, &tableBytes, &stride)) {
    qCDebug(lcDecompress) << "no output format for compression" << Qt::hex << in.biCompression;
    return 0;
  }
  if (outputFormat && !SameShape(outputFormat->bmiHeader, header)) {
    qCDebug(lcDecompress) << "asked for an output format it does not produce";
    return 0;
  }
  // biSizeImage counts the frame's bytes; 0 is allowed for uncompressed rows of known size.
  // Frame bytes inside a global block are read no further than its end either.
  source.bytes =
      std::min(in.biSizeImage == 0 && (IsRgbDib(layout) || IsYuvCompression(in.biCompression))
                   ? layout.imageBytes
                   : std::size_t(in.biSizeImage),
               GlobalBytesFrom(inputBits));
  source.bits = static_cast<const std::uint8_t*>(inputBits);
  source.format = reinterpret_cast<const std::uint8_t*>(inputFormat);
  return MakeBlock(header, tableBytes, in.biCompression != FOURCC_MJPG, source.format, layout,
                   [&](std::uint8_t* rows) {
                     if (IsRgbDib(layout)) return CopyDibRows(source, rows);
                     PixelTarget target;
                     target.form = PixelForm::Bgr24;
                     target.stride = -std::ptrdiff_t(stride);
                     target.top = rows + std::size_t(layout.height - 1) * stride;
                     target.width = layout.width;
                     target.height = layout.height;
                     return ConvertPixels(source, target);
                   });
}
