// How a capture window compresses what it records, and the dialog that chooses it.
#pragma once

class QWidget;

struct CompressionSettings {
  bool mjpeg = false;  // false: frames are stored as captured
  int quality = 85;    // motion JPEG quality, 1 to 100
};

// Shows the dialog modally and keeps what was chosen when it is accepted. True when it was
// shown, whichever button closed it.
bool ShowCompressionDialog(QWidget* parent, CompressionSettings* settings);
