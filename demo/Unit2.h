// The demonstration window: every service of the capture control from one fixed-size dialog.
#pragma once

#include <cstdint>

#include "control/Lumipic.h"
#include "platform/toolkit/form.h"
#include "ui_Unit2.h"

class TForm1 : public TForm, public Ui::TForm1 {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

 public slots:
  void FormCreate();
  void BitBtn2Click();
  void ListBox1DblClick();
  void BitBtn3Click();
  void RadioGroup1Click();
  void previewClick();
  void scaledClick();
  void fpsChange();
  void BitBtn6Click();
  void BitBtn5Click();
  void BitBtn4Click();
  void DlgCompressionClick();
  void DlgDisplayClick();
  void DlgFormatClick();
  void DlgSourceClick();

 public:
  void videoFrame(TObject* Sender, std::int32_t h, PVideoHdr VHdr);

 private:
  void SizePictureToCaptureFormat();
};

// The one main window; set as soon as its construction begins.
extern TForm1* Form1;
