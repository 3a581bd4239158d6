// The decompressor beside the fastest library call for the same conversion, interleaved frame
// by frame in the same run, for every input format at every size, with hot and with cold
// caches, on natural-looking frames. Each line prints the reference, the ratio and the minor
// page faults per frame of both.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <libyuv.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "frames.h"
#include "platform/vfw/vfw.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

// The fastest library way to the decompressor's output for one frame, into memory kept
// between frames: a copy of the rows for RGB, libyuv row by row for YUY2 and UYVY (libyuv has
// no single call to bottom-up 24-bit rows), libjpeg-turbo straight into bottom-up rows.
class Reference {
 public:
  Reference(const BenchFrame& frame, const BenchFormat& format, int width, int height)
      : frame_(frame), format_(format), width_(width), height_(height) {
    stride_ = format.compression == BI_RGB ? DibStride(width, format.bits) : DibStride(width, 24);
    out_.resize(stride_ * std::size_t(height));
    argb_.resize(std::size_t(width) * 4);
    if (format.compression == FOURCC_MJPG) decoder_ = tjInitDecompress();
  }
  ~Reference() {
    if (decoder_) tjDestroy(decoder_);
  }

  void Run() {
    const std::uint8_t* in = frame_.bits.data();
    if (format_.compression == BI_RGB) {
      std::memcpy(out_.data(), in, frame_.bits.size());
    } else if (format_.compression == FOURCC_MJPG) {
      tjDecompress2(decoder_, in, frame_.bits.size(), out_.data(), width_, int(stride_), height_,
                    TJPF_BGR, TJFLAG_BOTTOMUP);
    } else {
      const auto toArgb =
          format_.compression == FOURCC_YUY2 ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB;
      for (int y = 0; y < height_; ++y) {
        toArgb(in + std::size_t(y) * width_ * 2, width_ * 2, argb_.data(), 0, width_, 1);
        libyuv::ARGBToRGB24(argb_.data(), 0, out_.data() + std::size_t(height_ - 1 - y) * stride_,
                            0, width_, 1);
      }
    }
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  const BenchFrame& frame_;
  BenchFormat format_;
  int width_, height_;
  std::size_t stride_;
  std::vector<std::uint8_t> out_, argb_;
  tjhandle decoder_ = nullptr;
};

void RunDecompress(benchmark::State& state, BenchFormat format, int width, int height, bool cold) {
  const BenchFrame frame = MakeNaturalFrame(width, height, format.bits, format.compression);
  Reference reference(frame, format, width, height);
  std::int64_t subjectNs = 0, referenceNs = 0;
  long subjectFaults = 0, referenceFaults = 0;
  // One of each first: the steady state, not the first frame, is what is measured.
  GlobalFree(ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr));
  reference.Run();
  for (auto _ : state) {
    if (cold) FlushCaches();
    long faults = MinorFaults();
    std::int64_t start = WallNs();
    const HANDLE h = ICImageDecompress(0, 0, frame.info(), frame.bits.data(), nullptr);
    GlobalFree(h);
    const std::int64_t subject = WallNs() - start;
    subjectFaults += MinorFaults() - faults;
    if (h == 0) state.SkipWithError("the decompressor refused the frame");

    if (cold) FlushCaches();
    faults = MinorFaults();
    start = WallNs();
    reference.Run();
    referenceNs += WallNs() - start;
    referenceFaults += MinorFaults() - faults;
    subjectNs += subject;
    state.SetIterationTime(double(subject) * 1e-9);
  }
  const double n = double(state.iterations());
  state.counters["ref_us"] = double(referenceNs) / n / 1000.0;
  state.counters["ratio"] = referenceNs ? double(subjectNs) / double(referenceNs) : 0.0;
  state.counters["faults"] = double(subjectFaults) / n;
  state.counters["ref_faults"] = double(referenceFaults) / n;
  if (format.compression == FOURCC_MJPG)
    state.counters["frame_kB"] = double(frame.bits.size()) / 1e3;
}

const bool registered = [] {
  for (const bool cold : {false, true}) {
    for (const BenchFormat& format : kBenchFormats) {
      for (const auto& size : kBenchSizes) {
        const std::string name = std::string("Decompress/") + format.name + "/" +
                                 std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 (cold ? "/cold" : "/hot");
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [format, size, cold](benchmark::State& state) {
              RunDecompress(state, format, size[0], size[1], cold);
            });
        b->UseManualTime()->Unit(benchmark::kMicrosecond);
        if (cold) {
          b->Iterations(12);
        } else {
          b->MinTime(0.1);
        }
      }
    }
  }
  return true;
}();

}  // namespace
