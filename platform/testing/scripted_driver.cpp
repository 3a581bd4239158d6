#include "platform/testing/scripted_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QDialog>
#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/logging.h"
#include "platform/win32/dib.h"

namespace {

std::size_t PageBytes() {
  static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  return page;
}

// Address ranges of frames given up, kept inaccessible and reserved, the oldest released
// once there are more than a few.
void Retire(std::uint8_t* mapping, std::size_t bytes) {
  static std::deque<std::pair<std::uint8_t*, std::size_t>> retired;
  // A fresh inaccessible mapping over the range frees its memory and keeps the range reserved.
  mmap(mapping, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  retired.emplace_back(mapping, bytes);
  constexpr std::size_t kKept = 64;
  if (retired.size() > kKept) {
    munmap(retired.front().first, retired.front().second);
    retired.pop_front();
  }
}

}  // namespace

GuardedFrame::GuardedFrame(const std::vector<std::uint8_t>& bytes) : size_(bytes.size()) {
  const std::size_t page = PageBytes();
  const std::size_t dataPages = std::max<std::size_t>(1, (bytes.size() + page - 1) / page);
  mappedBytes_ = (dataPages + 1) * page;
  void* mapping =
      mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    qCWarning(lcCapture) << "the scripted driver could not map" << bytes.size()
                         << "bytes for a frame";
    mappedBytes_ = 0;
    size_ = 0;
    return;
  }
  mapping_ = static_cast<std::uint8_t*>(mapping);
  mprotect(mapping_ + dataPages * page, page, PROT_NONE);
  data_ = mapping_ + dataPages * page - bytes.size();
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedFrame::~GuardedFrame() {
  if (mapping_) Retire(mapping_, mappedBytes_);
}

std::vector<std::uint8_t> DriverScript::MakeFormat(int width, int height, int bitCount,
                                                   DWORD compression, int colors) {
  return MakeFormatBlock(width, height, bitCount, compression,
                         DWORD(DibStride(width, bitCount ? bitCount : 24) * std::abs(height)),
                         colors);
}

ScriptedDriver::ScriptedDriver(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {
  if (script_->format.empty()) script_->format = DriverScript::MakeFormat(320, 240, 24);
}

void DriverScript::Arrive() {
  const char byte = 1;
  if (arrivalEnd >= 0 && write(arrivalEnd, &byte, 1) != 1) {
    qCWarning(lcCapture) << "the scripted driver's descriptor took no arrival";
  }
}

void DriverScript::HangUp() {
  if (arrivalEnd >= 0) close(arrivalEnd);
  arrivalEnd = -1;
}

ScriptedDriver::~ScriptedDriver() {
  handedOver_.reset();
  if (descriptor_ >= 0) {
    close(descriptor_);
    // Its write end, unless a test hung it up or a driver opened since took the script's.
    if (script_->arrivalEnd == writeEnd_) script_->HangUp();
  }
  ++script_->closed;
}

bool ScriptedDriver::Open() {
  if (script_->refuseOpen) return false;
  if (script_->withDescriptor && descriptor_ < 0) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      qCWarning(lcCapture) << "the scripted driver could not make its descriptor";
      return false;
    }
    // The script arrives at the newest driver: one opened before (about to be replaced) is
    // hung up.
    script_->HangUp();
    descriptor_ = ends[0];
    writeEnd_ = script_->arrivalEnd = ends[1];
  }
  ++script_->opened;
  return true;
}

bool ScriptedDriver::SetFormat(const BITMAPINFOHEADER& header) {
  script_->formatRequests.push_back(header);
  if (script_->acceptFormat && !script_->acceptFormat(header)) return false;
  std::vector<std::uint8_t> format(sizeof header);
  std::memcpy(format.data(), &header, sizeof header);
  auto* stored = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
  if (stored->biSizeImage == 0) {
    stored->biSizeImage =
        DWORD(DibStride(header.biWidth, header.biBitCount ? header.biBitCount : 24) *
              std::abs(header.biHeight));
  }
  script_->format = std::move(format);
  // A new format gives up the frame handed over, as a device's buffers go with its format.
  handedOver_.reset();
  if (lastIsGrey_) last_.clear();
  return true;
}

std::size_t ScriptedDriver::MaxFrameBytes() const {
  std::size_t largest = 0;
  if (script_->format.size() >= sizeof(BITMAPINFOHEADER)) {
    largest = reinterpret_cast<const BITMAPINFOHEADER*>(script_->format.data())->biSizeImage;
  }
  for (const auto& frame : script_->frames) largest = std::max(largest, frame.size());
  return std::max(largest, last_.size());
}

FrameStatus ScriptedDriver::ReadFrame(FrameView* frame) {
  ++script_->readCalls;
  if (script_->lost || hungUp_) return FrameStatus::Lost;
  if (descriptor_ >= 0) {
    char news[64];
    const ssize_t got = read(descriptor_, news, sizeof news);
    if (got == 0) {
      hungUp_ = true;  // the write end closed: readable for good
      return FrameStatus::Lost;
    }
    if (got < 0) return FrameStatus::NotReady;
    // What arrived meanwhile is taken off too: one frame stands for all of it.
    while (read(descriptor_, news, sizeof news) > 0) {
    }
  }
  if (!script_->frames.empty()) {
    last_ = std::move(script_->frames.front());
    script_->frames.pop_front();
    lastIsGrey_ = false;
  } else if (last_.empty() && script_->repeatLast &&
             script_->format.size() >= sizeof(BITMAPINFOHEADER)) {
    // Nothing scripted: a grey frame of the current format.
    last_.assign(reinterpret_cast<const BITMAPINFOHEADER*>(script_->format.data())->biSizeImage,
                 0x80);
    lastIsGrey_ = true;
  } else if (!script_->repeatLast) {
    return FrameStatus::NotReady;
  }
  // Every frame in fresh pages, the one before given up: a repeated frame is a new frame too.
  // Its pages go when the driver and every holder of the frame let it go.
  handedOver_ = std::make_shared<GuardedFrame>(last_);
  frame->data = handedOver_->data();
  frame->bytes = handedOver_->size();
  frame->hold = handedOver_;
  ++script_->framesRead;
  return FrameStatus::Ready;
}

bool ScriptedDriver::ShowDialog(DriverDialog which, QWidget* parent) {
  if (!script_->hasDialogs) return false;
  ++script_->dialogsShown;
  QDialog dialog(parent);
  dialog.setWindowTitle(which == DriverDialog::Format   ? "Video Format"
                        : which == DriverDialog::Source ? "Video Source"
                                                        : "Video Display");
  if (!RunDialog(dialog)) return true;
  // Applied into the driver, as a device's dialog does.
  ++script_->dialogsAccepted;
  if (which == DriverDialog::Format && script_->format.size() >= sizeof(BITMAPINFOHEADER)) {
    BITMAPINFOHEADER header;
    std::memcpy(&header, script_->format.data(), sizeof header);
    SetFormat(header);
  }
  return true;
}

#include "platform/testing.h"
#include "platform/vfw/driver_registry.h"

void platform_testing::InstallScriptedDriver(UINT index, std::shared_ptr<DriverScript> script,
                                             const char* name, const char* version) {
  InstallDriver(index, DriverEntry{name, version,
                                   [script] { return std::make_unique<ScriptedDriver>(script); }});
}
