/*
 * Ties a driver list, a capture control and a save button together in one window. A driver picked
 * by hand or through ChooseDriver goes to Connect; frames then reach KeepFrame, which holds the
 * newest for SaveFrame and announces the running count.
 */
#include "viewer_window.h"

#include <QComboBox>
#include <QFileDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>

ViewerWindow::ViewerWindow(QWidget* parent)
    : QMainWindow(parent),
      video_(new TLumipic(this)),
      drivers_(new QComboBox(this)),
      save_(new QPushButton(tr("Save frame as PNG..."), this)) {
  setWindowTitle(tr("Capture viewer"));
  // The control shows the live video itself; every frame also comes here as a QImage (shared
  // with the picture the control shows, not copied), kept for the save button.
  video_->setConnectAs(caPreview);
  video_->setMinimumSize(320, 240);
  setCentralWidget(video_);
  connect(video_, &TLumipic::frameCaptured, this, &ViewerWindow::KeepFrame);
  connect(video_, &TLumipic::errorOccurred, this,
          [this](TLumipic::ErrorCode, const QString& text) { statusBar()->showMessage(text); });
  connect(video_, &TLumipic::deviceLost, this,
          [this] { statusBar()->showMessage(tr("The device went away")); });

  QToolBar* tools = addToolBar(tr("Capture"));
  tools->addWidget(drivers_);
  tools->addWidget(save_);
  // Entries keep the order of Drivers(), so a list index doubles as the driver index in Connect.
  drivers_->addItems(video_->Drivers());
  // activated fires only for the user's choice, not for setCurrentIndex, so ChooseDriver has to
  // call Connect itself.
  connect(drivers_, &QComboBox::activated, this, &ViewerWindow::Connect);
  connect(save_, &QPushButton::clicked, this, &ViewerWindow::AskAndSave);
  save_->setEnabled(false);
  statusBar()->showMessage(tr("Choose a capture driver"));
}

bool ViewerWindow::ChooseDriver(const QString& text) {
  const int index = drivers_->findText(text, Qt::MatchContains);
  if (index < 0) return false;
  drivers_->setCurrentIndex(index);
  Connect(index);
  // A matching driver that fails to connect also gives false.
  return video_->Connected();
}

void ViewerWindow::Connect(int driverIndex) {
  video_->Disconnect();
  video_->Connect(driverIndex);
  // Without a connection the status bar is left alone, so an error message shown there stays
  // readable.
  if (video_->Connected()) {
    statusBar()->showMessage(tr("Connected: %1").arg(drivers_->itemText(driverIndex)));
  }
}

void ViewerWindow::KeepFrame(const QImage& image) {
  if (image.isNull()) return;
  frame_ = image;
  save_->setEnabled(true);
  // Emitted after the frame is stored, so a slot that calls SaveFrame gets the frame just counted.
  Q_EMIT frameShown(++frames_);
}

bool ViewerWindow::SaveFrame(const QString& fileName) {
  if (frame_.isNull()) {
    statusBar()->showMessage(tr("No frame to save yet"));
    return false;
  }
  // The format is named outright, so even "shot.jpg" would hold PNG data.
  if (!frame_.save(fileName, "PNG")) {
    statusBar()->showMessage(tr("Cannot write %1").arg(fileName));
    return false;
  }
  statusBar()->showMessage(tr("Saved %1").arg(fileName));
  return true;
}

void ViewerWindow::AskAndSave() {
  const QString fileName = QFileDialog::getSaveFileName(
      this, tr("Save frame"), QStringLiteral("frame.png"), tr("PNG images (*.png)"));
  // A cancelled dialog returns an empty name.
  if (!fileName.isEmpty()) SaveFrame(fileName);
}
