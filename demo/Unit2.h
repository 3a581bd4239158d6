// The demonstration window: every service of the capture control from one fixed-size dialog.
#pragma once

#include <QPointer>
#include <QString>
#include <cstdint>
#include <vector>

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
  // The control's failures, shown in the application's standard error box once the command
  // that met them has returned: what failed and why.
  void videoError(TLumipic::ErrorCode code, const QString& text);
  void videoRecordingFinished(TLumipic::RecordingResult result, qint64 frames, qint64 dropped,
                              const QString& path);

 private:
  // What the window was doing when a failure arrived, which says what failed: a recording is
  // Starting until the control says it began writing its file.
  enum class Doing { Nothing, Opening, Starting, Recording };
  struct Failure {
    Doing doing;
    TLumipic::ErrorCode code;
    QString text;
  };
  // Marks what the window is doing while a command runs; shows what failed once it ends.
  class Busy {
   public:
    Busy(TForm1* form, Doing doing);
    ~Busy();

   private:
    QPointer<TForm1> form_;
    Doing before_;
  };

  void SizePictureToCaptureFormat();
  void ShowFailures();
  QString DescribeFailure(const Failure& failure) const;

  Doing doing_ = Doing::Nothing;
  QString opening_;  // the driver line being opened
  std::vector<Failure> failures_;
  struct {
    qint64 frames = 0;
    QString path;  // where the file is on this system
  } lastRecording_;
  bool awaitingRecordingReason_ = false;
};

// The one main window; set as soon as its construction begins.
extern TForm1* Form1;
