#include "platform/vfw/packed_yuv_jpeg.h"

// clang-format off: libjpeg's header needs FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <cstdio>
// clang-format on

#include <libyuv.h>
#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "platform/logging.h"
#include "platform/win32/bitmap_records.h"
#include "platform/win32/dib.h"

namespace {

// Camera YUV uses video levels (luma 16-235, chroma 16-240); JPEG stores the full range.
// Sixteen samples at a time in 16-bit lanes: this runs over every byte of every frame.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Words16 = std::uint16_t __attribute__((vector_size(32)));
using Signed16 = std::int16_t __attribute__((vector_size(32)));

std::uint8_t ExpandLumaSample(int y) {
  const int v = ((y - 16) * 149 + 64) >> 7;  // x 255/219
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

std::uint8_t ExpandChromaSample(int c) {
  const int v = 128 + (((c - 128) * 146 + 64) >> 7);  // x 255/224
  return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void ExpandLuma(std::uint8_t* plane, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Bytes16 in;
    std::memcpy(&in, plane + i, 16);
    // Signed compares only: the processor has no unsigned 16-bit compare to lean on.
    Signed16 w = __builtin_convertvector(in, Signed16) - 16;
    w = w < 0 ? 0 : w;
    w = Signed16((Words16(w) * 149 + 64) >> 7);  // up to 35611 before the shift
    w = w > 255 ? 255 : w;
    const Bytes16 out = __builtin_convertvector(w, Bytes16);
    std::memcpy(plane + i, &out, 16);
  }
  for (; i < count; ++i) plane[i] = ExpandLumaSample(plane[i]);
}

void ExpandChroma(std::uint8_t* plane, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Bytes16 in;
    std::memcpy(&in, plane + i, 16);
    Signed16 w = __builtin_convertvector(in, Signed16) - 128;
    w = ((w * 146 + 64) >> 7) + 128;
    w = w < 0 ? 0 : w;
    w = w > 255 ? 255 : w;
    const Bytes16 out = __builtin_convertvector(w, Bytes16);
    std::memcpy(plane + i, &out, 16);
  }
  for (; i < count; ++i) plane[i] = ExpandChromaSample(plane[i]);
}

// Fills a row's padding, up to a whole number of blocks, with its last sample, as the
// encoder would for a picture whose width is not a multiple of its blocks.
void PadRow(std::uint8_t* row, int width, int padded) {
  std::memset(row + width, row[width - 1], std::size_t(padded - width));
}

constexpr int kBandRows = DCTSIZE;  // one row of blocks: 4:2:2 has no vertical subsampling

int Padded(int samples) { return (samples + DCTSIZE - 1) / DCTSIZE * DCTSIZE; }

}  // namespace

struct PackedYuvJpeg::Compressor {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf failed;
  bool made = false;

  Compressor() {
    cinfo.err = jpeg_std_error(&errors);
    errors.error_exit = &Fail;
    errors.output_message = &Say;
    cinfo.client_data = this;
    if (setjmp(failed)) return;  // libjpeg found no memory for its own state
    jpeg_create_compress(&cinfo);
    made = true;
    destination.init_destination = [](j_compress_ptr) {};
    destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      // The buffer holds the worst case; running out of it means the picture is refused.
      ERREXIT(c, JERR_BUFFER_SIZE);
      return FALSE;
    };
    destination.term_destination = [](j_compress_ptr) {};
    cinfo.dest = &destination;
  }
  ~Compressor() {
    if (made) jpeg_destroy_compress(&cinfo);
  }

  static void Say(j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    qCDebug(lcRecording) << "JPEG encoder:" << text;
  }
  // libjpeg cannot go on after an error; control goes back to Encode, which gives the frame up.
  [[noreturn]] static void Fail(j_common_ptr c) {
    Say(c);
    std::longjmp(static_cast<Compressor*>(c->client_data)->failed, 1);
  }
};

PackedYuvJpeg::PackedYuvJpeg() = default;
PackedYuvJpeg::~PackedYuvJpeg() = default;

std::size_t PackedYuvJpeg::Encode(const std::uint8_t* frame, std::uint32_t fourcc, int width,
                                  int height, int quality, std::uint8_t* out,
                                  std::size_t capacity) {
  if (width <= 0 || height <= 0 || width > kMaxDibSide || height > kMaxDibSide || !out ||
      capacity == 0 || (fourcc != FOURCC_YUY2 && fourcc != FOURCC_UYVY)) {
    return 0;
  }
  const int chromaWidth = (width + 1) / 2;
  const int lumaStride = Padded(width), chromaStride = Padded(chromaWidth);
  const std::size_t needed = std::size_t(kBandRows) * (lumaStride + 2 * std::size_t(chromaStride));
  if (bandBytes_ != needed) {
    band_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);  // every row is filled
    bandBytes_ = needed;
  }
  if (!compressor_) compressor_ = std::make_unique<Compressor>();
  if (!compressor_->made) {
    compressor_.reset();
    return 0;
  }
  std::uint8_t* const bandY = band_.get();
  std::uint8_t* const bandU = bandY + std::size_t(kBandRows) * lumaStride;
  std::uint8_t* const bandV = bandU + std::size_t(kBandRows) * chromaStride;
  JSAMPROW rowsY[kBandRows], rowsU[kBandRows], rowsV[kBandRows];
  JSAMPARRAY planes[3] = {rowsY, rowsU, rowsV};
  const auto split = fourcc == FOURCC_YUY2 ? libyuv::YUY2ToI422 : libyuv::UYVYToI422;
  const std::size_t inStride = std::size_t(chromaWidth) * 4;

  // Nothing below holds anything that needs destroying: an error jumps back here.
  jpeg_compress_struct& c = compressor_->cinfo;
  if (setjmp(compressor_->failed)) {
    jpeg_abort_compress(&c);
    return 0;
  }
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  jpeg_set_quality(&c, quality, TRUE);
  // The settings of the library's one-call encoder with its fast transform asked for.
  c.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
  c.raw_data_in = TRUE;
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 1;
  for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  compressor_->destination.next_output_byte = out;
  compressor_->destination.free_in_buffer = capacity;
  jpeg_start_compress(&c, TRUE);
  for (int top = 0; top < height; top += kBandRows) {
    const int rows = std::min(kBandRows, height - top);
    if (split(frame + std::size_t(top) * inStride, int(inStride), bandY, lumaStride, bandU,
              chromaStride, bandV, chromaStride, width, rows) != 0) {
      jpeg_abort_compress(&c);
      return 0;
    }
    for (int r = 0; r < kBandRows; ++r) {
      // Rows past the picture's last repeat it, as the encoder's own padding does.
      const int from = std::min(r, rows - 1);
      rowsY[r] = bandY + std::size_t(from) * lumaStride;
      rowsU[r] = bandU + std::size_t(from) * chromaStride;
      rowsV[r] = bandV + std::size_t(from) * chromaStride;
      if (r < rows) {
        PadRow(rowsY[r], width, lumaStride);
        PadRow(rowsU[r], chromaWidth, chromaStride);
        PadRow(rowsV[r], chromaWidth, chromaStride);
      }
    }
    ExpandLuma(bandY, std::size_t(rows) * lumaStride);
    ExpandChroma(bandU, std::size_t(rows) * chromaStride);
    ExpandChroma(bandV, std::size_t(rows) * chromaStride);
    jpeg_write_raw_data(&c, planes, kBandRows);
  }
  jpeg_finish_compress(&c);
  return capacity - compressor_->destination.free_in_buffer;
}
