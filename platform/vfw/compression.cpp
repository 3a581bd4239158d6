#include "platform/vfw/compression.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include "platform/toolkit/dialogs.h"

bool ShowCompressionDialog(QWidget* parent, CompressionSettings* settings) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Compression");
  auto* layout = new QFormLayout(&dialog);
  auto* codec = new QComboBox(&dialog);
  codec->setObjectName("codec");
  codec->addItems({"Full frames (uncompressed)", "Motion JPEG"});
  codec->setCurrentIndex(settings->mjpeg ? 1 : 0);
  auto* quality = new QSpinBox(&dialog);
  quality->setObjectName("quality");
  quality->setRange(1, 100);
  quality->setValue(settings->quality);
  quality->setEnabled(settings->mjpeg);
  QObject::connect(codec, &QComboBox::currentIndexChanged, quality,
                   [quality](int index) { quality->setEnabled(index == 1); });
  layout->addRow("Compressor:", codec);
  layout->addRow("Quality:", quality);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addRow(buttons);
  if (RunModal(dialog)) {
    settings->mjpeg = codec->currentIndex() == 1;
    settings->quality = quality->value();
  }
  return true;
}
