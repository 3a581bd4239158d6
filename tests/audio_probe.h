// Reads the sound of recorded files back with ffprobe and ffmpeg, and finds in it what the
// tests played: a tone, and clicks.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstdint>
#include <vector>

// Each stream's properties as ffprobe reports them, keyed by its codec type ("video",
// "audio"); durations in seconds.
inline QMap<QString, QMap<QString, QString>> ProbeStreams(const QString& file) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,sample_rate,channels,duration,nb_frames",
                          "-of", "default=noprint_wrappers=0", file});
  probe.waitForFinished(60000);
  QMap<QString, QMap<QString, QString>> streams;
  QMap<QString, QString> stream;
  for (const QString& line : QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n')) {
    if (line.startsWith("[/STREAM]")) {
      streams[stream.value("codec_type")] = stream;
      stream.clear();
    }
    const int at = line.indexOf('=');
    if (at > 0) stream[line.left(at)] = line.mid(at + 1).trimmed();
  }
  return streams;
}

// The first sound stream, decoded by ffmpeg and mixed to one channel, at its own rate.
inline std::vector<std::int16_t> DecodeSound(const QString& file) {
  QProcess decoder;
  decoder.start("ffmpeg",
                {"-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"});
  decoder.waitForFinished(60000);
  const QByteArray bytes = decoder.readAllStandardOutput();
  std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2);
  std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
  return samples;
}

// The mean brightness of each video frame, decoded by ffmpeg.
inline std::vector<double> FrameBrightness(const QString& file, int width, int height) {
  QProcess decoder;
  decoder.start("ffmpeg", {"-v", "error", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  decoder.waitForFinished(60000);
  const QByteArray bytes = decoder.readAllStandardOutput();
  const qsizetype frameBytes = qsizetype(width) * height;
  std::vector<double> means;
  for (qsizetype at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    double sum = 0;
    for (qsizetype i = 0; i < frameBytes; ++i) sum += std::uint8_t(bytes[at + i]);
    means.push_back(sum / double(frameBytes));
  }
  return means;
}

// The frame slot of each video frame that holds a picture (the empty chunks of lost frames
// left out), by its time at `framesPerSecond`, in the order ffmpeg decodes them.
inline std::vector<int> PictureSlots(const QString& file, double framesPerSecond) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size", "-of", "csv=p=0", file});
  probe.waitForFinished(60000);
  std::vector<int> places;
  for (const QString& line : QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n')) {
    const QStringList fields = line.trimmed().split(',');
    if (fields.size() == 2 && fields[1].toInt() > 0) {
      places.push_back(int(std::lround(fields[0].toDouble() * framesPerSecond)));
    }
  }
  return places;
}

// Where clicks begin, in seconds: a sample past `threshold` of full scale after a tenth of a
// second without one, so that clicks closer than a second apart (either side of a pause) are
// told apart too.
inline std::vector<double> ClickTimes(const std::vector<std::int16_t>& samples, int rate,
                                      double threshold = 0.6) {
  std::vector<double> clicks;
  std::int64_t last = -rate;  // the newest sample past the threshold
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int(samples[i])) <= threshold * 32767) continue;
    if (std::int64_t(i) - last > rate / 10) clicks.push_back(double(i) / rate);
    last = std::int64_t(i);
  }
  return clicks;
}

// The power of `frequency` in the samples from `from` for `count`, relative to full scale.
inline double PowerAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count,
                      int rate, double frequency) {
  const double w = 2 * M_PI * frequency / rate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double s0 = samples[i] / 32768.0 + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / double(count * count);
}

// The longest run of samples within `floor` of zero, in samples, between `from` and `to`.
inline std::size_t LongestQuiet(const std::vector<std::int16_t>& samples, std::size_t from,
                                std::size_t to, int floor = 300) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = from; i < to && i < samples.size(); ++i) {
    run = std::abs(int(samples[i])) <= floor ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A mono 16-bit WAV file of `samples` at `rate`.
inline bool WriteWav(const QString& path, const std::vector<std::int16_t>& samples, int rate) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  auto le32 = [](std::uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return QByteArray(b, 4);
  };
  auto le16 = [](std::uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    return QByteArray(b, 2);
  };
  const std::uint32_t data = std::uint32_t(samples.size() * 2);
  QByteArray head = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                    le32(std::uint32_t(rate)) + le32(std::uint32_t(rate) * 2) + le16(2) + le16(16) +
                    "data" + le32(data);
  return file.write(head) == head.size() &&
         file.write(reinterpret_cast<const char*>(samples.data()), data) == qint64(data);
}

// A 1 kHz tone at a third of full scale with a click (2 ms at full scale) at the start of
// every second.
inline std::vector<std::int16_t> ToneWithClicks(int seconds, int rate) {
  std::vector<std::int16_t> samples(std::size_t(seconds) * rate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool click = i % std::size_t(rate) < std::size_t(rate / 500);
    samples[i] =
        click ? 32000 : std::int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000.0 * i / rate)));
  }
  return samples;
}
