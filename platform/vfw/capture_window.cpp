#include "platform/vfw/capture_window.h"

#include <QPainter>
#include <QSocketNotifier>
#include <algorithm>
#include <cstring>

#include "platform/testing.h"
#include "platform/vfw/capture_status.h"
#include "platform/vfw/driver_registry.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

// The documented defaults of a new capture window's recording set-up.
CAPTUREPARMS DefaultSetup() {
  CAPTUREPARMS setup{};
  setup.dwRequestMicroSecPerFrame = 66667;
  setup.wPercentDropForError = 10;
  setup.vKeyAbort = 0x1B;  // Escape
  setup.fAbortLeftMouse = TRUE;
  setup.fAbortRightMouse = TRUE;
  setup.wNumVideoRequested = 5;
  setup.dwAudioBufferSize = 0;
  return setup;
}

// The header at the start of a driver's format, or null when the format is too short for one.
const BITMAPINFOHEADER* HeaderOf(const std::vector<std::uint8_t>& format) {
  if (format.size() < sizeof(BITMAPINFOHEADER)) return nullptr;
  return reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
}

}  // namespace

CaptureWindow::CaptureWindow(const QString& name, QWidget* parent)
    : QWidget(parent), setup_(DefaultSetup()) {
  setObjectName(name);
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    inTimer_ = true;
    TakeFrame();
    inTimer_ = false;
  });
}

CaptureWindow::~CaptureWindow() { DisconnectDriver(); }

void CaptureWindow::DestroyDeferred() {
  // Destroyed from inside its own callback: the frame being handed over stays valid until
  // the callback returns, and the window leaves its parent so that the parent's own
  // destruction cannot delete it while it is still running.
  hide();
  setParent(nullptr);
}

void CaptureWindow::DestroyRequested() {
  DisconnectDriver();
  frameCallback_ = nullptr;
  yieldCallback_ = nullptr;
  hide();
  // Inside the timer's own signal the window must outlive the emission.
  if (inTimer_) {
    deleteLater();
  } else {
    delete this;
  }
}

bool CaptureWindow::ConnectDriver(UINT index) {
  const DriverEntry* entry = FindDriver(index);
  if (!entry || !entry->create) return false;
  std::unique_ptr<CaptureDriver> driver = entry->create();
  if (!driver || !driver->Open()) return false;
  DisconnectDriver();
  driver_ = std::move(driver);
  if (driver_->EventDescriptor() >= 0) {
    notifier_ =
        std::make_unique<QSocketNotifier>(driver_->EventDescriptor(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      if (driver_) driver_->ServiceDescriptor();
    });
  }
  sinceConnect_.start();
  UpdatePacing();
  return true;
}

void CaptureWindow::DisconnectDriver() {
  timer_.stop();
  notifier_.reset();
  driver_.reset();
  shown_ = QImage();
  preview_ = overlay_ = false;
  update();
}

LRESULT CaptureWindow::GetVideoFormat(WPARAM size, LPARAM buffer) const {
  if (!driver_) return 0;
  const std::vector<std::uint8_t> format = driver_->Format();
  if (buffer != 0 && size != 0) {
    std::memcpy(reinterpret_cast<void*>(buffer), format.data(),
                std::min<std::size_t>(size, format.size()));
  }
  return LRESULT(format.size());
}

bool CaptureWindow::SetVideoFormat(WPARAM size, LPARAM buffer) {
  if (!driver_ || buffer == 0 || size < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER header;
  std::memcpy(&header, reinterpret_cast<const void*>(buffer), sizeof header);
  DibLayout layout;
  if (header.biSize < sizeof header || !DescribeDib(header, &layout)) return false;
  if (!driver_->SetFormat(header)) return false;
  shown_ = QImage();
  return true;
}

bool CaptureWindow::SetPreview(bool on) {
  if (!driver_) return false;
  preview_ = on;
  if (on) overlay_ = false;
  UpdatePacing();
  update();
  return true;
}

bool CaptureWindow::SetOverlay(bool on) {
  if (!driver_) return false;
  if (on && !driver_->CanOverlay()) return false;
  overlay_ = on;
  if (on) preview_ = false;
  UpdatePacing();
  update();
  return true;
}

void CaptureWindow::UpdatePacing() {
  const bool run = driver_ && (preview_ || overlay_ || frameCallback_);
  if (!run) {
    timer_.stop();
    return;
  }
  const int interval = int(std::max<UINT>(previewRateMs_, 1));
  if (!timer_.isActive() || timer_.interval() != interval) timer_.start(interval);
}

bool CaptureWindow::TakeFrame() {
  if (!driver_) return false;
  if (overlay_) {
    update();  // the driver draws the overlay itself; it never reaches the callback
    return false;
  }
  FrameView frame;
  const FrameStatus status = driver_->ReadFrame(&frame);
  if (status == FrameStatus::Lost) {
    timer_.stop();
    return false;
  }
  if (status != FrameStatus::Ready) return false;

  VIDEOHDR header{};
  header.lpData = frame.data;
  header.dwBufferLength = DWORD(std::max(driver_->MaxFrameBytes(), frame.bytes));
  header.dwBytesUsed = DWORD(frame.bytes);
  header.dwTimeCaptured = DWORD(sinceConnect_.elapsed());
  header.dwFlags = VHDR_DONE | VHDR_PREPARED | VHDR_KEYFRAME;

  DispatchScope scope(*this);
  if (frameCallback_) {
    // The callback may disconnect or destroy this window; the scope defers destruction.
    frameCallback_(Handle(), &header);
    if (!driver_ || !HandleAllocated()) return true;
  }
  if (preview_) ShowFrame(header);
  return true;
}

void CaptureWindow::ShowFrame(const VIDEOHDR& header) {
  std::vector<std::uint8_t> format = driver_->Format();
  if (!HeaderOf(format)) return;
  // Room behind the format for the largest colour table, zeroed, whatever the header claims.
  format.resize(format.size() + kMaxColorTableBytes, 0);
  reinterpret_cast<BITMAPINFO*>(format.data())->bmiHeader.biSizeImage = header.dwBytesUsed;
  const HANDLE dib =
      ICImageDecompress(0, 0, reinterpret_cast<BITMAPINFO*>(format.data()), header.lpData, nullptr);
  if (dib == 0) return;
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(dib));
  if (block) {
    DibLayout layout;
    const auto* out = reinterpret_cast<const BITMAPINFO*>(block);
    if (DescribeDib(out->bmiHeader, &layout)) {
      const std::size_t offset = out->bmiHeader.biSize + layout.tableBytes;
      DibToImage(out, block + offset, GlobalSize(dib) - offset, &shown_);
    }
    GlobalUnlock(dib);
  }
  GlobalFree(dib);
  update();
}

void CaptureWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!driver_) return;
  if (overlay_) {
    driver_->DrawOverlay(painter, rect(), scale_);
  } else if (preview_ && !shown_.isNull()) {
    if (scale_) {
      painter.drawImage(rect(), shown_);
    } else {
      painter.drawImage(QPoint(0, 0), shown_);
    }
  }
}

LRESULT CaptureWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CAP_SET_CALLBACK_YIELD:
      yieldCallback_ = reinterpret_cast<CAPYIELDCALLBACK>(lParam);
      return TRUE;
    case WM_CAP_SET_CALLBACK_FRAME:
      frameCallback_ = reinterpret_cast<CAPVIDEOCALLBACK>(lParam);
      UpdatePacing();
      return TRUE;
    case WM_CAP_GET_USER_DATA:
      return userData_;
    case WM_CAP_SET_USER_DATA:
      userData_ = lParam;
      return TRUE;
    case WM_CAP_DRIVER_CONNECT:
      return ConnectDriver(UINT(wParam)) ? TRUE : FALSE;
    case WM_CAP_DRIVER_DISCONNECT:
      if (!driver_) return FALSE;
      DisconnectDriver();
      return TRUE;
    case WM_CAP_FILE_SET_CAPTURE_FILE: {
      if (lParam == 0) return FALSE;
      const char* name = reinterpret_cast<const char*>(lParam);
      const std::size_t length = strnlen(name, kMaxCaptureFileName + 1);
      if (length == 0 || length > kMaxCaptureFileName) return FALSE;
      captureFile_.assign(name, length);
      return TRUE;
    }
    case WM_CAP_GET_VIDEOFORMAT:
      return GetVideoFormat(wParam, lParam);
    case WM_CAP_SET_VIDEOFORMAT:
      return SetVideoFormat(wParam, lParam) ? TRUE : FALSE;
    case WM_CAP_SET_PREVIEW:
      return SetPreview(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_OVERLAY:
      return SetOverlay(wParam != 0) ? TRUE : FALSE;
    case WM_CAP_SET_PREVIEWRATE:
      previewRateMs_ = UINT(wParam);
      UpdatePacing();
      return TRUE;
    case WM_CAP_SET_SCALE:
      if (!driver_) return FALSE;
      scale_ = wParam != 0;
      update();
      return TRUE;
    case WM_CAP_GET_STATUS: {
      if (lParam == 0 || wParam == 0) return FALSE;
      CAPSTATUS status{};
      if (driver_) {
        const std::vector<std::uint8_t> format = driver_->Format();
        if (const BITMAPINFOHEADER* header = HeaderOf(format)) {
          status.uiImageWidth = UINT(header->biWidth);
          status.uiImageHeight = UINT(std::abs(header->biHeight));
        }
      }
      status.fLiveWindow = preview_;
      status.fOverlayWindow = overlay_;
      status.fScale = scale_;
      std::memcpy(reinterpret_cast<void*>(lParam), &status,
                  std::min<std::size_t>(wParam, sizeof status));
      return TRUE;
    }
    case WM_CAP_GRAB_FRAME:
      return TakeFrame() ? TRUE : FALSE;
    case WM_CAP_SET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return FALSE;
      std::memcpy(&setup_, reinterpret_cast<const void*>(lParam),
                  std::min<std::size_t>(wParam, sizeof setup_));
      return TRUE;
    case WM_CAP_GET_SEQUENCE_SETUP:
      if (lParam == 0 || wParam == 0) return FALSE;
      std::memcpy(reinterpret_cast<void*>(lParam), &setup_,
                  std::min<std::size_t>(wParam, sizeof setup_));
      return TRUE;
    default:
      return 0;  // recording, dialogs and the clipboard are not offered yet
  }
}

HWND capCreateCaptureWindowA(LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                             HWND parent, int) {
  QWidget* parentWidget = nullptr;
  if (parent != 0) {
    WindowObject* owner = WindowFromHandle(parent);
    if (!owner || !owner->Widget()) return 0;
    parentWidget = owner->Widget();
  }
  if (width < 0 || height < 0) return 0;
  auto* window =
      new CaptureWindow(QString::fromLocal8Bit(windowName ? windowName : ""), parentWidget);
  window->setGeometry(x, y, width, height);
  if (style & WS_VISIBLE) window->show();
  return window->Handle();
}

bool platform_testing::DeliverFrameNow(HWND captureWindow) {
  auto* window = dynamic_cast<CaptureWindow*>(WindowFromHandle(captureWindow));
  return window && window->TakeFrame();
}
