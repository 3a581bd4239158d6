#include "demo/Unit2.h"

#include <QFont>
#include <QPointer>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "control/capture_messages.h"
#include "platform/toolkit/dialogs.h"
#include "platform/toolkit/form_font.h"
#include "platform/win32/beep.h"
#include "platform/win32/gdi.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/system_metrics.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(QWidget* parent) : TForm(parent) {
  Form1 = this;
  setupUi(this);
  // Designed at 96 pixels per inch with an 8-point font 11 pixels high. Where that face is
  // missing, the first of these faces, at the size at which the labels keep clear of their
  // neighbours, stands in.
  ApplyFormFont(*this, "MS Sans Serif", 11,
                {"Liberation Sans", "Arial", "DejaVu Sans Condensed", "DejaVu Sans"});
  video->setOnFrame(TOnFrameEvent(this, &TForm1::videoFrame));
  QObject::connect(video, &TLumipic::errorOccurred, this, &TForm1::videoError);
  QObject::connect(video, &TLumipic::recordingFinished, this, &TForm1::videoRecordingFinished);
  QObject::connect(video, &TLumipic::recordingStarted, this, [this] {
    if (doing_ == Doing::Starting) doing_ = Doing::Recording;
  });
  move(207, 110);
  FormCreate();
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate() {
  Edit1->setText(video->VFWVersion());
  for (int i = 0; i < video->Drivers().count(); ++i) {
    ListBox1->AddItem(QString::asprintf("%d - %s", i, qUtf8Printable(video->Drivers()[i])));
  }
  ListBox1->setItemIndex(0);
  if (video->Width() != 160) video->setWidth(160);
  if (video->Height() != 120) video->setHeight(120);
  img->move(video->Left() + video->Width() + 16, img->y());
  Form1->setHeight(2 * GetSystemMetrics(SM_CYDLGFRAME) + video->Top() + video->Height() +
                   video->Left() + GetSystemMetrics(SM_CYCAPTION));
}

namespace {

// Where the pixel rows of a packed DIB start: after its header and any colour table or masks.
std::size_t RowsOffset(const BITMAPINFOHEADER& header) {
  DWORD colors = header.biClrUsed;
  if (colors == 0 && header.biBitCount <= 8) colors = 1u << header.biBitCount;
  return header.biSize + colors * sizeof(RGBQUAD) +
         (header.biCompression == BI_BITFIELDS ? 3 * sizeof(DWORD) : 0);
}

}  // namespace

void TForm1::SizePictureToCaptureFormat() {
  BITMAPINFO format{};
  // Without an answer, or with one shorter than a header, the buffer holds no format:
  // leave the bitmap as it is.
  if (!capGetVideoFormat(video->CapWnd(), &format, sizeof format) ||
      format.bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
    return;
  }
  // The most negative height has no magnitude that fits: such a format describes no picture.
  if (format.bmiHeader.biHeight == std::numeric_limits<LONG>::min()) return;
  img->Picture()->Bitmap()->setWidth(format.bmiHeader.biWidth);
  img->Picture()->Bitmap()->setHeight(std::abs(format.bmiHeader.biHeight));
}

void TForm1::BitBtn2Click() {
  if (ListBox1->ItemIndex() < 0) return;
  {
    const Busy busy(this, Doing::Opening);
    video->Connect(ListBox1->ItemIndex());
  }
  if (!video->Connected()) return;
  SizePictureToCaptureFormat();
}

void TForm1::ListBox1DblClick() {
  if (ListBox1->ItemIndex() < 0) return;
  {
    const Busy busy(this, Doing::Opening);
    video->ConnectDriver(ListBox1->ItemIndex());
  }
  if (!video->Connected()) return;
  SizePictureToCaptureFormat();
}

void TForm1::BitBtn3Click() { video->Disconnect(); }

void TForm1::RadioGroup1Click() {
  switch (RadioGroup1->ItemIndex()) {
    case 0:
      video->SetPreview(false);
      video->SetOverlay(false);
      break;
    case 1:
      video->SetPreview(true);
      break;
    case 2:
      video->SetOverlay(true);
      break;
    default:
      break;
  }
}

void TForm1::previewClick() {
  if (preview->isChecked()) {
    video->SetPreview(true);
  } else {
    video->SetOverlay(true);
  }
}

void TForm1::scaledClick() { video->SetScale(scaled->isChecked()); }

void TForm1::fpsChange() { video->setFps(fps->Value()); }

void TForm1::BitBtn6Click() {
  const Busy busy(this, Doing::Starting);
  video->StartCapture("c:\\avitest.avi");
}

void TForm1::BitBtn5Click() { video->StopCapture(); }

void TForm1::BitBtn4Click() {
  if (video->CopyToClipboard()) img->Picture()->LoadFromClipboard();
}

void TForm1::DlgCompressionClick() {
  if (video->DlgVideoCompression()) MessageBeep(MB_OK);
}

void TForm1::DlgDisplayClick() {
  if (video->DlgVideoDisplay()) MessageBeep(MB_OK);
}

void TForm1::DlgFormatClick() {
  if (video->DlgVideoFormat()) MessageBeep(MB_OK);
}

void TForm1::DlgSourceClick() {
  if (video->DlgVideoSource()) MessageBeep(MB_OK);
}

void TForm1::videoFrame(TObject*, std::int32_t h, PVideoHdr VHdr) {
  Label3->setText(QString::asprintf("%d %d", int(VHdr->dwBufferLength), int(VHdr->dwBytesUsed)));
  const auto* block = static_cast<const std::uint8_t*>(GlobalLock(HGLOBAL(h)));
  if (!block) return;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(block);
  SetDIBits(img->Canvas()->Handle(), img->Picture()->Bitmap()->Handle(), 0,
            UINT(info->bmiHeader.biHeight), block + RowsOffset(info->bmiHeader), info,
            DIB_RGB_COLORS);
  GlobalUnlock(HGLOBAL(h));
  img->Repaint();
}

TForm1::Busy::Busy(TForm1* form, Doing doing) : form_(form), before_(form->doing_) {
  form->doing_ = doing;
  form->awaitingRecordingReason_ = false;
  if (doing == Doing::Starting) form->lastRecording_ = {};
  if (doing == Doing::Opening) {
    form->opening_ = form->ListBox1->currentItem() ? form->ListBox1->currentItem()->text() : "";
  }
}

TForm1::Busy::~Busy() {
  // The window may be gone when the command ends (a nested loop may have closed it).
  if (!form_) return;
  form_->doing_ = before_;
  if (before_ == Doing::Nothing && !form_->failures_.empty()) {
    QMetaObject::invokeMethod(form_, &TForm1::ShowFailures, Qt::QueuedConnection);
  }
}

void TForm1::videoRecordingFinished(TLumipic::RecordingResult result, qint64 frames, qint64,
                                    const QString& path) {
  lastRecording_ = {frames, path};
  // Why it failed may come after it ended (a lost camera is told once the recording is over).
  awaitingRecordingReason_ = result == TLumipic::RecordingResult::Failed;
}

void TForm1::videoError(TLumipic::ErrorCode code, const QString& text) {
  // A refused format leaves the driver with its own, which the control shows all the same.
  if (code == TLumipic::ErrorCode::FormatRefused) return;
  Doing doing = doing_;
  // A recording without its sound goes on: that is no reason for how it ended.
  const bool withoutSound = code == TLumipic::ErrorCode::AudioUnavailable;
  if (withoutSound) {
    if (doing == Doing::Nothing) doing = Doing::Recording;
  } else if (doing == Doing::Recording || (doing == Doing::Nothing && awaitingRecordingReason_)) {
    doing = Doing::Recording;
    awaitingRecordingReason_ = false;
  }
  failures_.push_back({doing, code, text});
  // A box is a nested event loop: it opens only once the control's call and the command that
  // made it have returned. Failures met during a command wait for its end.
  if (doing_ == Doing::Nothing && failures_.size() == 1) {
    QMetaObject::invokeMethod(this, &TForm1::ShowFailures, Qt::QueuedConnection);
  }
}

void TForm1::ShowFailures() {
  if (failures_.empty() || doing_ != Doing::Nothing) return;
  // One box for each command: its first failure says why; what followed from it adds nothing.
  std::vector<Failure> failures;
  failures.swap(failures_);
  // A recording's missing sound has a box of its own beside the recording's end.
  std::vector<std::pair<Doing, bool>> shown;
  for (const Failure& failure : failures) {
    const std::pair<Doing, bool> kind{failure.doing,
                                      failure.code == TLumipic::ErrorCode::AudioUnavailable};
    if (std::find(shown.begin(), shown.end(), kind) != shown.end()) continue;
    shown.push_back(kind);
    const QPointer<TForm1> alive(this);
    ShowErrorBox(this, DescribeFailure(failure));
    if (!alive) return;
  }
}

namespace {

// A reason as a sentence of its own, whatever the control's text ended with.
QString Sentence(QString text) {
  text = text.trimmed();
  if (text.isEmpty()) return "No reason was given.";
  if (!text.endsWith('.') && !text.endsWith('!') && !text.endsWith('?')) text += '.';
  return text;
}

}  // namespace

QString TForm1::DescribeFailure(const Failure& failure) const {
  using Code = TLumipic::ErrorCode;
  QString reason = Sentence(failure.text);
  if (failure.code == Code::PermissionDenied && !reason.contains("group")) {
    reason +=
        " Cameras can be opened by the members of the group that owns the device, usually "
        "\"video\": add yourself with \"sudo adduser $USER video\", then log in again.";
  }
  if (failure.code == Code::AudioUnavailable) {
    return QString("The recording to c:\\avitest.avi has no sound. %1").arg(reason);
  }
  switch (failure.doing) {
    case Doing::Opening:
      return QString("\"%1\" could not be opened. %2").arg(opening_, reason);
    case Doing::Starting:
      // Refused before its first frame: nothing was recorded, nothing ended.
      return QString("The recording to c:\\avitest.avi did not begin. %1").arg(reason);
    case Doing::Recording: {
      const qint64 frames = lastRecording_.frames;
      QString kept =
          frames == 0
              ? QString(" No frame was kept.")
              : QString(" %1 %2 kept").arg(frames).arg(frames == 1 ? "frame was" : "frames were");
      if (frames > 0) {
        kept += lastRecording_.path.isEmpty() ? QString(".")
                                              : QString(" in %1.").arg(lastRecording_.path);
      }
      return QString("The recording to c:\\avitest.avi ended by itself. %1%2").arg(reason, kept);
    }
    case Doing::Nothing:
      break;
  }
  return reason;
}
