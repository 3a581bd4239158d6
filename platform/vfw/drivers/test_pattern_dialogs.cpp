// The test pattern's three dialogs: format (size and pixel format), source (what it shows and
// how fast it moves) and display (a caption drawn into the picture).
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include "platform/toolkit/dialogs.h"
#include "platform/vfw/drivers/dialog_parts.h"
#include "platform/vfw/drivers/test_pattern.h"
#include "platform/vfw/vfw.h"

namespace {

// One row of the pixel format box. The bit count and compression are matched against the current
// format's header to preselect a row, and are copied into the request when that row is chosen.
struct PixelFormat {
  const char* name;
  int bitCount;
  DWORD compression;
};

// The format box is filled from this table in order, none skipped, so an index in the box is also
// an index here.
constexpr PixelFormat kPixelFormats[] = {
    {"RGB 8-bit (palette)", 8, BI_RGB}, {"RGB 16-bit (5-5-5)", 16, BI_RGB},
    {"RGB 24-bit", 24, BI_RGB},         {"RGB 32-bit", 32, BI_RGB},
    {"YUY2", 16, FOURCC_YUY2},          {"UYVY", 16, FOURCC_UYVY},
    {"Motion JPEG", 24, FOURCC_MJPG},
};

constexpr QSize kSizes[] = {{160, 120}, {176, 144},  {320, 240},   {352, 288},  {640, 480},
                            {800, 600}, {1280, 720}, {1920, 1080}, {3840, 2160}};

}  // namespace

// True means the dialog was shown, even if it was cancelled. Settings are read back from the
// widgets only once RunDialog returns true, so until then nothing is changed.
bool TestPatternDriver::ShowDialog(DriverDialog which, QWidget* parent) {
  QDialog dialog(parent);
  auto* layout = new QFormLayout(&dialog);
  // Points into format_'s own storage, so it is read only while the dialog is being filled, before
  // SetFormat can replace those bytes.
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(format_.data());
  switch (which) {
    case DriverDialog::Format: {
      dialog.setWindowTitle("Video Format");
      auto* size = new QComboBox(&dialog);
      size->setObjectName("size");
      for (const QSize& s : kSizes) {
        size->addItem(QString("%1 x %2").arg(s.width()).arg(s.height()), s);
        if (s == QSize(header->biWidth, header->biHeight)) size->setCurrentIndex(size->count() - 1);
      }
      // A size in use but not in kSizes, say 200 x 100, gets its own entry on top. Without it the
      // box would stand at 160 x 120, and accepting the dialog untouched would change the size.
      if (size->findData(QSize(header->biWidth, header->biHeight)) < 0) {
        size->insertItem(0, QString("%1 x %2").arg(header->biWidth).arg(header->biHeight),
                         QSize(header->biWidth, header->biHeight));
        size->setCurrentIndex(0);
      }
      auto* pixels = new QComboBox(&dialog);
      pixels->setObjectName("pixelFormat");
      for (const PixelFormat& f : kPixelFormats) {
        pixels->addItem(f.name);
        // The bit count alone is not enough: 16 fits the 5-5-5, YUY2 and UYVY rows, and 24 fits
        // both RGB and Motion JPEG.
        if (f.bitCount == header->biBitCount && f.compression == header->biCompression) {
          pixels->setCurrentIndex(pixels->count() - 1);
        }
      }
      layout->addRow("Size:", size);
      layout->addRow("Pixel format:", pixels);
      AddDialogButtons(dialog, layout);
      if (RunDialog(dialog)) {
        // Taken from the item's data, since an entry inserted on top shifts the box's indexes by
        // one against kSizes.
        const QSize chosen = size->currentData().toSize();
        // A combo box with no selection reports -1, which becomes row 0.
        const PixelFormat& f = kPixelFormats[std::max(0, pixels->currentIndex())];
        BITMAPINFOHEADER request{
            40, chosen.width(), chosen.height(), 1, WORD(f.bitCount), f.compression, 0, 0, 0, 0, 0};
        SetFormat(request);
      }
      return true;
    }
    case DriverDialog::Source: {
      dialog.setWindowTitle("Video Source");
      auto* pattern = new QComboBox(&dialog);
      pattern->setObjectName("pattern");
      pattern->addItems({"Colour bars", "Grey steps"});
      pattern->setCurrentIndex(options_.greySteps ? 1 : 0);
      auto* motion = new QSpinBox(&dialog);
      motion->setObjectName("motion");
      // Set before the value, because a spin box clamps setValue to the range it has at that
      // moment.
      motion->setRange(0, 32);
      motion->setSuffix(" pixels per frame");
      motion->setValue(options_.motion);
      layout->addRow("Pattern:", pattern);
      layout->addRow("Motion:", motion);
      AddDialogButtons(dialog, layout);
      if (RunDialog(dialog)) {
        // Index 1 is "Grey steps", by the order of addItems above.
        options_.greySteps = pattern->currentIndex() == 1;
        options_.motion = motion->value();
      }
      return true;
    }
    case DriverDialog::Display: {
      dialog.setWindowTitle("Video Display");
      auto* caption = new QCheckBox("Write the frame number and time into the picture", &dialog);
      caption->setObjectName("caption");
      caption->setChecked(options_.caption);
      layout->addRow(caption);
      AddDialogButtons(dialog, layout);
      if (RunDialog(dialog)) options_.caption = caption->isChecked();
      return true;
    }
  }
  // Reached only by a value that none of the cases names, since each case returns.
  return false;
}
