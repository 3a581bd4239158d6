// The capture window's format and frame handling, driven by the capture control: a scripted
// driver reports any format bytes and delivers frames of any size, and the input chooses a
// sequence of format requests, frames through the frame callback, preview, overlay, scaling,
// clipboard copies, status and format queries of any size, and paints. The scripted driver
// hands frames over against a guard page, so a read past one faults even inside libyuv or
// libjpeg-turbo.
#include <fuzzer/FuzzedDataProvider.h>

#include <QApplication>
#include <QClipboard>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "control/Lumipic.h"
#include "control/capture_messages.h"
#include "fuzz/fuzzed_format.h"
#include "platform/testing.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/image.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/dib.h"
#include "platform/win32/gdi.h"
#include "platform/win32/global_memory.h"

namespace {

// What a careful frame handler does: reads the block within its size, copies its rows.
void OnFrame(TObject*, std::int32_t h, PVideoHdr header) {
  if (!header) std::abort();
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(HGLOBAL(h)));
  if (!block) std::abort();  // the control hands over only live blocks
  const std::size_t bytes = GlobalSize(HGLOBAL(h));
  DibLayout layout;
  if (!DescribeFormat(block, bytes, &layout) || layout.formatBytes > bytes ||
      bytes - layout.formatBytes < layout.imageBytes) {
    std::abort();  // the decompressor's blocks are whole
  }
  TBitmap bitmap;
  bitmap.setWidth(std::min(layout.width, 64));
  bitmap.setHeight(std::min(layout.height, 64));
  TCanvas canvas;
  SetDIBits(canvas.Handle(), bitmap.Handle(), 0, UINT(layout.height), block + layout.formatBytes,
            reinterpret_cast<const BITMAPINFO*>(block), DIB_RGB_COLORS);
  GlobalUnlock(HGLOBAL(h));
}

std::vector<std::uint8_t> FormatBytes(FuzzedDataProvider& in) {
  std::vector<std::uint8_t> format = FuzzedFormat(in, 1200);
  if (format.size() >= sizeof(BITMAPINFOHEADER)) {
    // The scripted driver makes its grey frames this size.
    reinterpret_cast<BITMAPINFOHEADER*>(format.data())->biSizeImage %= 65536;
  }
  return format;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int toolkitArgc = 1;
  static char name[] = "fuzz_capture_window";
  static char* toolkitArgv[] = {name, nullptr};
  new QApplication(toolkitArgc, toolkitArgv);  // lives for the whole run
  platform_testing::RemoveAllDrivers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto script = std::make_shared<DriverScript>();
  script->format = FormatBytes(in);
  const int accept = in.ConsumeIntegralInRange(0, 2);
  script->acceptFormat = [accept](const BITMAPINFOHEADER& header) {
    return accept == 1 || (accept == 2 && header.biBitCount != 0);
  };
  script->repeatLast = in.ConsumeBool();
  script->canOverlay = in.ConsumeBool();
  platform_testing::InstallScriptedDriver(0, script);

  {
    TLumipic control;
    control.setConnectAs(TLMPConnectAs(in.ConsumeIntegralInRange(0, 2)));
    control.setDepth(TLMPVideoBits(in.ConsumeIntegralInRange(0, 2)));
    control.setWidth(in.ConsumeIntegralInRange(1, 64));
    control.setHeight(in.ConsumeIntegralInRange(1, 64));
    control.setOnFrame(TOnFrameEvent(nullptr, OnFrame));
    control.Connect(0);
    const HWND window = control.CapWnd();
    for (int step = 0; step < 24 && in.remaining_bytes() > 0 && control.Connected(); ++step) {
      switch (in.ConsumeIntegralInRange(0, 12)) {
        case 0:  // the driver's format changes under the window
          script->format = FormatBytes(in);
          break;
        case 1: {  // a format request of any bytes and any claimed size
          std::vector<std::uint8_t> request = FormatBytes(in);
          const WPARAM claimed = in.ConsumeIntegralInRange<WPARAM>(0, request.size());
          SendMessageA(window, WM_CAP_SET_VIDEOFORMAT, claimed,
                       reinterpret_cast<LPARAM>(request.empty() ? nullptr : request.data()));
          break;
        }
        case 2:  // a frame of any size through the frame callback and preview
          script->frames.push_back(
              in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 20000)));
          platform_testing::DeliverFrameNow(window);
          break;
        case 3:
          control.SetPreview(in.ConsumeBool());
          break;
        case 4:
          control.SetOverlay(in.ConsumeBool());
          break;
        case 5:
          control.SetScale(in.ConsumeBool());
          break;
        case 6:
          control.CopyToClipboard();
          break;
        case 7: {  // status into a record of any size
          std::vector<std::uint8_t> status(in.ConsumeIntegralInRange<std::size_t>(1, 128));
          SendMessageA(window, WM_CAP_GET_STATUS, status.size(),
                       reinterpret_cast<LPARAM>(status.data()));
          break;
        }
        case 8: {  // the format into a buffer of any size
          std::vector<std::uint8_t> format(in.ConsumeIntegralInRange<std::size_t>(1, 2200));
          SendMessageA(window, WM_CAP_GET_VIDEOFORMAT, format.size(),
                       reinterpret_cast<LPARAM>(format.data()));
          break;
        }
        case 9:
          if (QWidget* widget =
                  WindowFromHandle(window) ? WindowFromHandle(window)->Widget() : nullptr) {
            widget->grab();
          }
          break;
        case 10:
          SendMessageA(window, WM_CAP_GRAB_FRAME, 0, 0);
          break;
        case 11:
          SendMessageA(window, WM_CAP_SET_PREVIEWRATE, in.ConsumeIntegral<WPARAM>(), 0);
          break;
        case 12:
          script->lost = in.ConsumeBool();
          break;
      }
    }
    control.Disconnect();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
