#include "demo/Unit2.h"

#include <QFont>

#include "platform/win32/system_metrics.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(QWidget* parent) : TForm(parent) {
  Form1 = this;
  setupUi(this);
  // Designed at 96 pixels per inch with an 8-point font 11 pixels high; any sans-serif face
  // stands in where that one is missing.
  QFont face = font();
  face.setPixelSize(11);
  face.setStyleHint(QFont::SansSerif);
  setFont(face);
  video->setOnFrame(TOnFrameEvent(this, &TForm1::videoFrame));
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

void TForm1::BitBtn2Click() {}
void TForm1::ListBox1DblClick() {}
void TForm1::BitBtn3Click() {}
void TForm1::RadioGroup1Click() {}
void TForm1::previewClick() {}
void TForm1::scaledClick() {}
void TForm1::fpsChange() {}
void TForm1::BitBtn6Click() {}
void TForm1::BitBtn5Click() {}
void TForm1::BitBtn4Click() {}
void TForm1::DlgCompressionClick() {}
void TForm1::DlgDisplayClick() {}
void TForm1::DlgFormatClick() {}
void TForm1::DlgSourceClick() {}
void TForm1::videoFrame(TObject*, std::int32_t, PVideoHdr) {}
