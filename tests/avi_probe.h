// Reads recorded files back with ffprobe and ffmpeg, readers this project did not write.
#pragma once

#include <QImage>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

inline bool HaveFfmpeg() {
  return !QStandardPaths::findExecutable("ffprobe").isEmpty() &&
         !QStandardPaths::findExecutable("ffmpeg").isEmpty();
}

// The video stream's properties as ffprobe reports them, frames counted by reading them.
inline QMap<QString, QString> ProbeVideo(const QString& file) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-count_packets", "-show_entries",
                          "stream=codec_name,codec_tag_string,width,height,r_frame_rate,pix_fmt,"
                          "nb_read_frames,nb_read_packets",
                          "-of", "default=noprint_wrappers=1", file});
  probe.waitForFinished(60000);
  QMap<QString, QString> values;
  for (const QString& line : QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n')) {
    const int at = line.indexOf('=');
    if (at > 0) values[line.left(at)] = line.mid(at + 1).trimmed();
  }
  return values;
}

// The time stamps of the video packets, in frame periods.
inline QList<int> PacketTimes(const QString& file) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                          "-of", "csv=p=0", file});
  probe.waitForFinished(60000);
  QList<int> times;
  for (const QString& line : QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n')) {
    if (!line.trimmed().isEmpty()) times << line.trimmed().toInt();
  }
  return times;
}

// Frame `index` of the file, decoded by ffmpeg; null when it cannot be.
inline QImage DecodeFrame(const QString& file, int index, int width, int height) {
  QProcess decoder;
  decoder.start("ffmpeg", {"-v", "error", "-i", file, "-vf",
                           QString("select=eq(n\\,%1)").arg(index), "-fps_mode", "passthrough",
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  decoder.waitForFinished(60000);
  const QByteArray bytes = decoder.readAllStandardOutput();
  if (bytes.size() != width * height * 3) return {};
  return QImage(reinterpret_cast<const uchar*>(bytes.constData()), width, height, width * 3,
                QImage::Format_RGB888)
      .convertToFormat(QImage::Format_RGB32);
}
