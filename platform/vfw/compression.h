// How a capture window compresses what it records, and the dialog that chooses it.
#pragma once

class QWidget;

// What the recorded frames become. An AVI file keeps raw frames or motion JPEG; Matroska and
// MP4 files take every codec their container can hold (see MediaWriter).
enum class VideoCodec {
  Raw,    // frames as captured
  Mjpeg,  // motion JPEG, each frame a picture of its own
  H264,   // H.264: a hardware encoder where the machine has one, else libx264
  Ffv1,   // FFV1, lossless
};

struct CompressionSettings {
  VideoCodec codec = VideoCodec::Raw;
  int quality = 85;     // 1 to 100: motion JPEG's quality, and H.264's when no bit rate is set
  int bitRateKbps = 0;  // H.264's mean bit rate in kbit/s; 0 encodes by quality instead
};

// Shows the dialog modally and keeps what was chosen when it is accepted. True when it was
// shown, whichever button closed it.
bool ShowCompressionDialog(QWidget* parent, CompressionSettings* settings);
