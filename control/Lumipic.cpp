#include "control/Lumipic.h"

#include <cstring>
#include <vector>

#include "control/capture_messages.h"
#include "platform/logging.h"
#include "platform/vfw/capture_status.h"
#include "platform/win32/dib.h"
#include "platform/win32/global_memory.h"

namespace {

int BitCountOf(TLMPVideoBits depth) {
  switch (depth) {
    case vd8bits:
      return 8;
    case vd16bits:
      return 16;
    default:
      return 24;
  }
}

// A rate below one frame a second cannot be turned into a period: it is taken as one.
int FramesPerSecond(int fps) { return fps < 1 ? 1 : fps; }

std::uint16_t FramePeriodMs(int fps) { return std::uint16_t(1000 / FramesPerSecond(fps)); }

}  // namespace

TLumipic::TLumipic(QWidget* AOwner) : TCustomControl(AOwner) {
  FCapWnd = 0;
  setWidth(160);
  setHeight(120);
  FConnected = false;
  FDrivers = std::make_unique<TStringList>();
  FDepth = vd24bits;
  FConnectAs = caPreview;
  FFps = 15;
  FCaptureAudio = true;
  FOkToCapture = true;
  setFocusPolicy(Qt::NoFocus);
  // Listing the drivers probes every camera: a control on a form designer's page lists none.
  if (!(ComponentState() & csDesigning)) EnumDrivers();
}

TLumipic::~TLumipic() {
  if (FConnected) Disconnect();
  FDrivers.reset();
}

void TLumipic::EnumDrivers() {
  FDrivers->clear();
  for (UINT index = 0; index <= 9; ++index) {
    char name[101] = {};
    char version[101] = {};
    if (capGetDriverDescriptionA(index, name, 100, version, 100)) {
      FDrivers->append(QString::asprintf("%s %s", name, version));
    }
  }
}

QString TLumipic::VFWVersion() const {
  const DWORD v = VideoForWindowsVersion();
  return QString::asprintf("%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int(v & 0xFFFF));
}

void TLumipic::Paint() {
  if (!(ComponentState() & csDesigning)) return;
  Canvas()->Pen.Style = psDash;
  Canvas()->Brush.Style = bsClear;
  Canvas()->Rectangle(0, 0, Width(), Height());
}

void TLumipic::Connect(int DriverIndex) {
  if (FConnected) return;
  FCapWnd = capCreateCaptureWindowA("Lumipicture", WS_CHILD | WS_VISIBLE, 0, 0, Width(), Height(),
                                    Handle(), 0);
  FConnected = FCapWnd != 0;
  if (FConnected) {
    capSetUserData(FCapWnd, reinterpret_cast<LPARAM>(this));
    if (!ConnectDriver(DriverIndex)) Disconnect();
  }
}

bool TLumipic::ConnectDriver(int DriverIndex) {
  if (!capDriverConnect(FCapWnd, DriverIndex)) return false;
  SetVideoFormat(FCapWnd, BitCountOf(FDepth), Width(), Height());
  capPreviewRate(FCapWnd, FramePeriodMs(FFps));
  SetFrameCallback(true);
  switch (FConnectAs) {
    case caNone:
      SetPreview(false);
      SetOverlay(false);
      break;
    case caPreview:
      SetPreview(true);
      break;
    case caOverlay:
      SetOverlay(true);
      break;
  }
  return true;
}

void TLumipic::Disconnect() {
  if (!FConnected) return;
  SetFrameCallback(false);
  capSetCallbackOnYield(FCapWnd, nullptr);
  capDriverDisconnect(FCapWnd);
  DestroyWindow(FCapWnd);
  FConnected = false;
  FCapWnd = 0;
}

void TLumipic::SetFrameCallback(bool Enable) {
  capSetCallbackOnFrame(FCapWnd, Enable && FOnFrame.Assigned() ? FrameCallback : nullptr);
}

void TLumipic::SetPreview(bool Value) {
  capPreview(FCapWnd, Value);
  SetFrameCallback(!Value);
}

void TLumipic::SetOverlay(bool Value) {
  capOverlay(FCapWnd, Value);
  SetFrameCallback(!Value);
}

void TLumipic::SetScale(bool Value) { capPreviewScale(FCapWnd, Value); }

void TLumipic::setFps(int value) {
  FFps = value;
  if (FConnected) capPreviewRate(FCapWnd, FramePeriodMs(FFps));
}

void TLumipic::setOnFrame(const TOnFrameEvent& value) {
  FOnFrame = value;
  if (!FConnected || (ComponentState() & csDesigning)) return;
  // A new handler starts receiving frames at once when the window shows no video itself;
  // an emptied one stops them.
  CAPSTATUS status{};
  const bool showing = capGetStatus(FCapWnd, &status, sizeof status) &&
                       (status.fLiveWindow || status.fOverlayWindow);
  SetFrameCallback(!showing);
}

void TLumipic::StartCapture(const QString& FileName) {
  // A NUL would cut the name short: the recording would go to another file than the one named.
  if (FileName.contains(QChar(u'\0'))) {
    qCDebug(lcControl) << "recording not started: the file name holds a NUL character";
    return;
  }
  const QByteArray name = FileName.toLocal8Bit();
  if (!capFileSetCaptureFile(FCapWnd,
                             std::string_view(name.constData(), std::size_t(name.size())))) {
    return;
  }
  CAPTUREPARMS parms;
  if (!capCaptureGetSetup(FCapWnd, &parms, sizeof parms)) return;
  parms.dwRequestMicroSecPerFrame = DWORD(1000000 / FramesPerSecond(FFps));
  parms.fMakeUserHitOKToCapture = FOkToCapture ? TRUE : FALSE;
  parms.wPercentDropForError = 10;
  parms.fYield = FALSE;
  parms.fUsingDOSMemory = TRUE;
  parms.fCaptureAudio = FALSE;
  parms.fLimitEnabled = FALSE;
  parms.fMCIControl = FALSE;
  parms.dwAudioBufferSize = 10000;
  parms.fDisableWriteCache = FALSE;
  if (!capCaptureSetSetup(FCapWnd, &parms, sizeof parms)) return;
  capCaptureSequence(FCapWnd);
}

bool TLumipic::StopCapture() { return capCaptureStop(FCapWnd); }
bool TLumipic::DlgVideoCompression() { return capDlgVideoCompression(FCapWnd); }
bool TLumipic::DlgVideoDisplay() { return capDlgVideoDisplay(FCapWnd); }
bool TLumipic::DlgVideoFormat() { return capDlgVideoFormat(FCapWnd); }
bool TLumipic::DlgVideoSource() { return capDlgVideoSource(FCapWnd); }
bool TLumipic::CopyToClipboard() { return capEditCopy(FCapWnd); }

LRESULT FrameCallback(HWND hWnd, LPVIDEOHDR lpVHdr) {
  auto* control = reinterpret_cast<TLumipic*>(capGetUserData(hWnd));
  if (!control || !control->FOnFrame.Assigned()) return TRUE;
  const int size = capGetVideoFormatSize(hWnd);
  // A format without a whole header cannot describe the frame: drop it.
  if (!lpVHdr || size < int(sizeof(BITMAPINFOHEADER))) {
    qCDebug(lcControl) << "frame dropped: capture format of" << size << "bytes has no header";
    return TRUE;
  }
  // An empty frame has no rows (and a size of 0 would have the decompressor take the header's
  // word for the frame's size).
  if (!lpVHdr->lpData || lpVHdr->dwBytesUsed == 0) {
    qCDebug(lcControl) << "frame dropped: it holds no bytes";
    return TRUE;
  }
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(size));
  if (!capGetVideoFormat(hWnd, answer.data(), size)) return TRUE;
  // The whole format, colour table included, so the decompressor reads the real palette; read
  // no further than the size reported, colour entries missing from it come out black.
  const char* why = nullptr;
  std::vector<std::uint8_t> format = WholeFormat(answer.data(), answer.size(), &why);
  if (format.empty()) {
    qCDebug(lcControl) << "frame dropped: capture format refused:" << why;
    return TRUE;
  }
  auto* info = reinterpret_cast<BITMAPINFO*>(format.data());
  info->bmiHeader.biSizeImage = lpVHdr->dwBytesUsed;
  const HANDLE h = ICImageDecompress(0, 0, info, lpVHdr->lpData, nullptr);
  if (h != 0) {
    // Copy the handler: it may disconnect or destroy the control.
    const TOnFrameEvent handler = control->FOnFrame;
    handler(control, std::int32_t(h), lpVHdr);
    GlobalFree(h);
  }
  return TRUE;
}
