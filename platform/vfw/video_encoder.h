// A libavcodec video encoder for recordings: H.264 (a VA-API hardware encoder when the machine
// has one, else libx264) or FFV1. It takes software pictures in InputFormat and hands back
// packets on the time base it was opened with.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <QString>

#include "platform/vfw/compression.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

struct VideoEncoderSettings {
  VideoCodec codec = VideoCodec::H264;  // H264 or Ffv1
  int width = 0;
  int height = 0;
  AVRational timeBase{1, 30};                // one tick a frame period
  AVPixelFormat lossless = AV_PIX_FMT_BGR0;  // FFV1's input: the layout nearest the source's
  int quality = 85;
  int bitRateKbps = 0;
  bool globalHeader = false;  // the container keeps the stream's headers apart
  bool allowHardware = true;
};

// libx264's preset for a recording of this size and rate: the slowest (the best compression)
// that leaves room on one core at the rate pixels come. Live 1080p at 30 frames a second takes
// "ultrafast", 720p "superfast", smaller sizes "veryfast".
const char* H264PresetFor(int width, int height, AVRational timeBase);

class VideoEncoder {
 public:
  // Null, with the reason in `why`, when no encoder for the codec can be opened.
  static std::unique_ptr<VideoEncoder> Open(const VideoEncoderSettings& settings, QString* why);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // True when a VA-API H.264 encoder can be opened on this machine; probed once.
  static bool HardwareH264Available();

  const AVCodecContext* Context() const { return context_; }
  // The software layout Send takes.
  AVPixelFormat InputFormat() const { return input_; }
  // The encoder's name, as libavcodec has it ("libx264", "h264_vaapi", "ffv1").
  std::string Name() const;

  // Hands over a picture (its pts on the time base); null drains the encoder. False when the
  // encoder refused it.
  bool Send(const AVFrame* picture);
  // The next packet: 0, or AVERROR(EAGAIN) when it needs more, AVERROR_EOF when drained.
  int Receive(AVPacket* packet);

 private:
  VideoEncoder() = default;
  static std::unique_ptr<VideoEncoder> OpenHardware(const VideoEncoderSettings& settings);
  static std::unique_ptr<VideoEncoder> OpenSoftware(const VideoEncoderSettings& settings,
                                                    QString* why);

  AVCodecContext* context_ = nullptr;
  AVPixelFormat input_ = AV_PIX_FMT_NONE;
  AVBufferRef* device_ = nullptr;  // VA-API only
  AVFrame* upload_ = nullptr;      // VA-API only: the picture in the device's memory
};
