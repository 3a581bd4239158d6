// The AVI writer with any format, frame period, frame order and frame sizes, writing into a
// scratch file; a file whose end was written must be a finished one (its RIFF header counts
// what the file holds), and one that no frame reached must not be left behind. Frames are handed
// over against a guard page, so a read past one faults even inside FFmpeg.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzed_format.h"
#include "platform/testing/scripted_driver.h"
#include "platform/vfw/avi_writer.h"
#include "platform/win32/dib.h"

namespace {

std::string ScratchFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/lumipic-fuzz-avi-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    return std::string(folder) + "/scratch.avi";
  }();
  return path;
}

// A finished file begins with its RIFF header, whose size counts the rest of the first RIFF.
bool Finished(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::uint8_t head[12] = {};
  const bool read = std::fread(head, 1, sizeof head, file) == sizeof head;
  std::fseek(file, 0, SEEK_END);
  const long length = std::ftell(file);
  std::fclose(file);
  if (!read || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0) {
    return false;
  }
  std::uint32_t riff;
  std::memcpy(&riff, head + 4, 4);
  return riff >= 4 && std::uint64_t(riff) + 8 <= std::uint64_t(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::uint8_t> format = FuzzedFormat(in, 1200);
  const DWORD period =
      in.ConsumeBool() ? in.ConsumeIntegral<DWORD>() : in.ConsumeIntegralInRange<DWORD>(0, 1000000);
  const std::string path = ScratchFile();
  std::remove(path.c_str());
  std::unique_ptr<AviWriter> writer = AviWriter::Create(path, format, period);
  if (!writer) return 0;

  std::int64_t index = in.ConsumeIntegralInRange<std::int64_t>(-2, 4);
  for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) {
    const std::vector<std::uint8_t> bytes =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 20000));
    const GuardedFrame frame(bytes);
    const std::uint8_t* at = frame.data();
    if (!writer->WriteFrame(index, in.ConsumeBool() && bytes.empty() ? nullptr : at,
                            bytes.size())) {
      break;
    }
    // Any order: on, back, the same again, or far ahead.
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        ++index;
        break;
      case 1:
        index -= in.ConsumeIntegralInRange<std::int64_t>(0, 3);
        break;
      case 2:
        break;
      default:
        index += in.ConsumeIntegralInRange<std::int64_t>(1, 500);
        break;
    }
  }
  const bool began = writer->FramesWritten() > 0;
  if (writer->Finish()) {
    // A file with frames is finished; one made for a recording that never began is gone.
    if (began && !Finished(path)) std::abort();
    if (!began && access(path.c_str(), F_OK) == 0) std::abort();
  }
  writer.reset();
  std::remove(path.c_str());
  return 0;
}
