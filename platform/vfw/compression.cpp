/*
 * Builds a modal form over a caller's compression settings and writes the choices back only when
 * the dialog is accepted. The codec box and the settings meet through a shared table: a codec
 * becomes a row on the way in, and a row becomes a codec on the way out. While the form is open,
 * changes of codec or bit rate decide which number fields can be edited.
 */
#include "platform/vfw/compression.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>
#include <algorithm>
#include <iterator>

#include "platform/toolkit/dialogs.h"

namespace {

// The list's entries, in the order the dialog shows them.
constexpr VideoCodec kCodecs[] = {VideoCodec::Raw, VideoCodec::Mjpeg, VideoCodec::H264,
                                  VideoCodec::Ffv1};

int IndexOf(VideoCodec codec) {
  for (int i = 0; i < int(std::size(kCodecs)); ++i) {
    if (kCodecs[i] == codec) return i;
  }
  // A codec absent from the table selects the first row, Raw.
  return 0;
}

}  // namespace

bool ShowCompressionDialog(QWidget* parent, CompressionSettings* settings) {
  QDialog dialog(parent);
  dialog.setWindowTitle("Video Compression");
  auto* layout = new QFormLayout(&dialog);
  auto* codec = new QComboBox(&dialog);
  codec->setObjectName("codec");
  // These texts must stay in the order of kCodecs, since the row number is the only link between
  // them.
  codec->addItems({"Full frames (uncompressed)", "Motion JPEG", "H.264 (MKV and MP4 files)",
                   "FFV1 lossless (MKV files)"});
  codec->setCurrentIndex(IndexOf(settings->codec));
  auto* quality = new QSpinBox(&dialog);
  quality->setObjectName("quality");
  // The range comes before the value: a spin box starts at 0 to 99 and would clamp a quality of
  // 100 to 99.
  quality->setRange(1, 100);
  quality->setValue(settings->quality);
  auto* bitRate = new QSpinBox(&dialog);
  bitRate->setObjectName("bitRate");
  bitRate->setRange(0, 200000);
  bitRate->setSingleStep(500);
  bitRate->setSuffix(" kbit/s");
  bitRate->setSpecialValueText("By quality");
  bitRate->setValue(settings->bitRateKbps);
  // Quality counts for motion JPEG, and for H.264 while no bit rate is set.
  auto follow = [=] {
    const VideoCodec chosen = kCodecs[std::max(0, codec->currentIndex())];
    bitRate->setEnabled(chosen == VideoCodec::H264);
    quality->setEnabled(chosen == VideoCodec::Mjpeg ||
                        (chosen == VideoCodec::H264 && bitRate->value() == 0));
  };
  // The signals are connected only below, so the initial enabled states need this direct call.
  follow();
  QObject::connect(codec, &QComboBox::currentIndexChanged, quality, follow);
  QObject::connect(bitRate, &QSpinBox::valueChanged, quality, follow);
  layout->addRow("Compressor:", codec);
  layout->addRow("Quality:", quality);
  layout->addRow("Bit rate:", bitRate);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addRow(buttons);
  if (RunModal(dialog)) {
    // Values of disabled fields are stored too.
    settings->codec = kCodecs[std::max(0, codec->currentIndex())];
    settings->quality = quality->value();
    settings->bitRateKbps = bitRate->value();
  }
  return true;
}
