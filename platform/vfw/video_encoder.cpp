#include "platform/vfw/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/logging.h"

namespace {

// H.264's constant quality for a 1-to-100 quality: 100 is near transparent (CRF 15), 1 is
// coarse (CRF 45); the usual default of 23 sits near 75.
int CrfOf(int quality) {
  const int q = std::clamp(quality, 1, 100);
  return int(std::lround(45.0 - double(q - 1) * 30.0 / 99.0));
}

// A key frame about every second, so that a file cut off loses at most that much and a reader
// can start anywhere within a second.
int KeyInterval(AVRational timeBase) {
  if (timeBase.num <= 0) return 30;
  return std::max(1, int(std::lround(double(timeBase.den) / double(timeBase.num))));
}

void ApplyCommon(AVCodecContext* c, const VideoEncoderSettings& settings) {
  c->width = settings.width;
  c->height = settings.height;
  c->time_base = settings.timeBase;
  c->framerate = av_inv_q(settings.timeBase);
  c->sample_aspect_ratio = AVRational{1, 1};
  if (settings.globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

}  // namespace

const char* H264PresetFor(int width, int height, AVRational timeBase) {
  // One core's cost a pixel on noisy camera-like frames, measured on a current desktop
  // processor: about 12 ns for "ultrafast", 28 ns for "superfast", 32 ns for "veryfast". Each
  // is taken while it stays under about three quarters of a core at the recording's pixel rate
  // (1080p at 30 frames a second is 62 million pixels a second, 720p 28 million).
  const double perSecond = timeBase.num > 0 ? double(timeBase.den) / timeBase.num : 30.0;
  const double pixelRate = double(width) * height * perSecond;
  if (pixelRate > 40e6) return "ultrafast";
  if (pixelRate > 15e6) return "superfast";
  return "veryfast";
}

VideoEncoder::~VideoEncoder() {
  av_frame_free(&upload_);
  avcodec_free_context(&context_);
  av_buffer_unref(&device_);
}

std::string VideoEncoder::Name() const {
  return context_ && context_->codec ? context_->codec->name : "";
}

bool VideoEncoder::HardwareH264Available() {
  static bool available = false;
  static std::once_flag probed;
  std::call_once(probed, [] {
    if (!avcodec_find_encoder_by_name("h264_vaapi")) return;
    AVBufferRef* device = nullptr;
    available = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) == 0;
    av_buffer_unref(&device);
    qCDebug(lcRecording) << (available ? "a VA-API device is there for H.264"
                                       : "no VA-API device: H.264 is encoded by libx264");
  });
  return available;
}

std::unique_ptr<VideoEncoder> VideoEncoder::Open(const VideoEncoderSettings& settings,
                                                 QString* why) {
  if (settings.codec == VideoCodec::H264 && settings.allowHardware && HardwareH264Available()) {
    if (auto hardware = OpenHardware(settings)) return hardware;
    qCDebug(lcRecording) << "the VA-API H.264 encoder did not open; libx264 encodes instead";
  }
  return OpenSoftware(settings, why);
}

std::unique_ptr<VideoEncoder> VideoEncoder::OpenHardware(const VideoEncoderSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (!codec) return nullptr;
  std::unique_ptr<VideoEncoder> e(new VideoEncoder);
  if (av_hwdevice_ctx_create(&e->device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
    return nullptr;
  }
  e->context_ = avcodec_alloc_context3(codec);
  e->upload_ = av_frame_alloc();
  AVBufferRef* frames = av_hwframe_ctx_alloc(e->device_);
  if (!e->context_ || !e->upload_ || !frames) {
    av_buffer_unref(&frames);
    return nullptr;
  }
  auto* f = reinterpret_cast<AVHWFramesContext*>(frames->data);
  f->format = AV_PIX_FMT_VAAPI;
  f->sw_format = AV_PIX_FMT_NV12;
  f->width = settings.width;
  f->height = settings.height;
  f->initial_pool_size = 8;
  if (av_hwframe_ctx_init(frames) < 0) {
    av_buffer_unref(&frames);
    return nullptr;
  }
  AVCodecContext* c = e->context_;
  ApplyCommon(c, settings);
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  c->hw_frames_ctx = frames;  // the context's reference now
  c->gop_size = KeyInterval(settings.timeBase);
  c->max_b_frames = 0;
  if (settings.bitRateKbps > 0) {
    c->bit_rate = std::int64_t(settings.bitRateKbps) * 1000;
  } else {
    av_opt_set_int(c->priv_data, "qp", CrfOf(settings.quality), 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
  e->input_ = AV_PIX_FMT_NV12;
  return e;
}

std::unique_ptr<VideoEncoder> VideoEncoder::OpenSoftware(const VideoEncoderSettings& settings,
                                                         QString* why) {
  const bool h264 = settings.codec == VideoCodec::H264;
  const AVCodec* codec =
      h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_FFV1);
  auto refuse = [&](const QString& text) -> std::unique_ptr<VideoEncoder> {
    qCWarning(lcRecording) << "no video encoder:" << text;
    if (why) *why = text;
    return nullptr;
  };
  const char* name = h264 ? "H.264 (libx264)" : "FFV1";
  if (!codec) return refuse(QString("this system's libavcodec has no %1 encoder").arg(name));
  if (h264 && (settings.width % 2 != 0 || settings.height % 2 != 0)) {
    return refuse(QString("H.264 takes frames of even width and height, not %1 x %2")
                      .arg(settings.width)
                      .arg(settings.height));
  }
  std::unique_ptr<VideoEncoder> e(new VideoEncoder);
  e->context_ = avcodec_alloc_context3(codec);
  if (!e->context_) return refuse("out of memory");
  AVCodecContext* c = e->context_;
  ApplyCommon(c, settings);
  AVDictionary* options = nullptr;
  if (h264) {
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = KeyInterval(settings.timeBase);
    // Live recording: no look-ahead and no reordering, so every frame leaves the encoder as it
    // comes and a file cut off holds all but the frames on their way.
    av_dict_set(&options, "preset",
                H264PresetFor(settings.width, settings.height, settings.timeBase), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    if (settings.bitRateKbps > 0) {
      c->bit_rate = std::int64_t(settings.bitRateKbps) * 1000;
    } else {
      av_dict_set_int(&options, "crf", CrfOf(settings.quality), 0);
    }
  } else {
    c->pix_fmt = settings.lossless;
    c->gop_size = KeyInterval(settings.timeBase);
    // Version 3 checks each slice with a CRC, so a damaged frame is found, not shown wrong.
    c->level = 3;
    c->thread_count = 0;
    av_dict_set(&options, "slicecrc", "1", 0);
  }
  const int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(opened, text, sizeof text);
    return refuse(QString("the %1 encoder did not open: %2").arg(name, text));
  }
  e->input_ = c->pix_fmt;
  return e;
}

bool VideoEncoder::Send(const AVFrame* picture) {
  if (!picture || !upload_) return avcodec_send_frame(context_, picture) >= 0;
  // The hardware encoder takes pictures in the device's memory.
  av_frame_unref(upload_);
  if (av_hwframe_get_buffer(context_->hw_frames_ctx, upload_, 0) < 0 ||
      av_hwframe_transfer_data(upload_, picture, 0) < 0) {
    qCWarning(lcRecording) << "a picture could not be handed to the VA-API device";
    return false;
  }
  upload_->pts = picture->pts;
  return avcodec_send_frame(context_, upload_) >= 0;
}

int VideoEncoder::Receive(AVPacket* packet) { return avcodec_receive_packet(context_, packet); }
