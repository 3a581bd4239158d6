#include "viewer_window.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <cstring>

namespace lp = lumipic::platform;

namespace {

// The frame OnFrame hands over: a global block holding a packed DIB (header, rows bottom-up
// unless the height is negative). Copied out, since the block is freed after the call.
QImage ImageFromBlock(std::int32_t handle) {
  const auto block = static_cast<lp::HGLOBAL>(handle);
  const std::size_t size = lp::GlobalSize(block);
  const auto* bytes = static_cast<const unsigned char*>(lp::GlobalLock(block));
  if (!bytes) return {};
  QImage image;
  lp::BITMAPINFOHEADER header;
  if (size >= sizeof header) {
    std::memcpy(&header, bytes, sizeof header);
    const int width = header.biWidth;
    const int height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    const int bits = header.biBitCount;
    const QImage::Format format = bits == 24   ? QImage::Format_BGR888
                                  : bits == 32 ? QImage::Format_RGB32
                                               : QImage::Format_Invalid;
    const std::size_t stride = (std::size_t(width) * bits / 8 + 3) & ~std::size_t(3);
    const std::size_t offset = header.biSize;
    if (format != QImage::Format_Invalid && width > 0 && height > 0 && offset <= size &&
        stride * height <= size - offset) {
      image = QImage(bytes + offset, width, height, qsizetype(stride), format).copy();
      if (header.biHeight > 0) image = image.mirrored(false, true);
    }
  }
  lp::GlobalUnlock(block);
  return image;
}

}  // namespace

ViewerWindow::ViewerWindow(QWidget* parent)
    : QMainWindow(parent),
      video_(new TLumipic(this)),
      picture_(new QLabel(this)),
      drivers_(new QComboBox(this)),
      save_(new QPushButton(tr("Save frame as PNG..."), this)) {
  setWindowTitle(tr("Capture viewer"));
  // The control hands every frame to OnFrame while it shows none itself; this window shows them.
  video_->setConnectAs(caNone);
  video_->resize(640, 480);
  video_->hide();
  video_->setOnFrame(TOnFrameEvent(this, [this](TObject*, std::int32_t block, lp::PVideoHdr) {
    ShowFrame(ImageFromBlock(block));
  }));
  connect(video_, &TLumipic::errorOccurred, this,
          [this](TLumipic::ErrorCode, const QString& text) { statusBar()->showMessage(text); });

  picture_->setMinimumSize(320, 240);
  picture_->setAlignment(Qt::AlignCenter);
  setCentralWidget(picture_);

  QToolBar* tools = addToolBar(tr("Capture"));
  tools->addWidget(drivers_);
  tools->addWidget(save_);
  drivers_->addItems(video_->Drivers());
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
  return video_->Connected();
}

void ViewerWindow::Connect(int driverIndex) {
  video_->Disconnect();
  video_->Connect(driverIndex);
  if (video_->Connected())
    statusBar()->showMessage(tr("Connected: %1").arg(drivers_->itemText(driverIndex)));
}

void ViewerWindow::ShowFrame(const QImage& image) {
  if (image.isNull()) return;
  frame_ = image;
  picture_->setPixmap(QPixmap::fromImage(image).scaled(picture_->size(), Qt::KeepAspectRatio));
  save_->setEnabled(true);
  Q_EMIT frameShown(++frames_);
}

bool ViewerWindow::SaveFrame(const QString& fileName) {
  if (frame_.isNull()) {
    statusBar()->showMessage(tr("No frame to save yet"));
    return false;
  }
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
  if (!fileName.isEmpty()) SaveFrame(fileName);
}
