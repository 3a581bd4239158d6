// Reads recorded files back with ffprobe and ffmpeg, readers this project did not write.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

// Runs `program` (found on PATH) with `arguments` and returns what it wrote to its standard
// output; empty when it could not run or took longer than `timeoutMs` (it is then killed).
// Started with fork and exec rather than QProcess, whose way of starting a process
// ThreadSanitizer cannot follow: after it, the sanitizer loses the synchronisation of every
// thread of the test and reports races that are not there.
inline QByteArray ToolOutput(const QString& program, const QStringList& arguments,
                             int timeoutMs = 60000) {
  std::vector<std::string> words{program.toStdString()};
  for (const QString& argument : arguments) words.push_back(argument.toStdString());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the tool's standard input
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    if (nothing >= 0) close(nothing);
    return {};
  }
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  if (nothing >= 0) close(nothing);
  QByteArray output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, int(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, qsizetype(got));
  }
  close(out[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return timedOut ? QByteArray() : output;
}

inline bool HaveFfmpeg() {
  return !QStandardPaths::findExecutable("ffprobe").isEmpty() &&
         !QStandardPaths::findExecutable("ffmpeg").isEmpty();
}

// The video stream's properties as ffprobe reports them, frames counted by reading them.
inline QMap<QString, QString> ProbeVideo(const QString& file) {
  const QByteArray output =
      ToolOutput("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-count_packets", "-show_entries",
                             "stream=codec_name,codec_tag_string,width,height,r_frame_rate,pix_fmt,"
                             "nb_read_frames,nb_read_packets",
                             "-of", "default=noprint_wrappers=1", file});
  QMap<QString, QString> values;
  for (const QString& line : QString::fromLocal8Bit(output).split('\n')) {
    const int at = line.indexOf('=');
    if (at > 0) values[line.left(at)] = line.mid(at + 1).trimmed();
  }
  return values;
}

// The time stamps of the video packets, in frame periods.
inline QList<int> PacketTimes(const QString& file) {
  const QByteArray output =
      ToolOutput("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                             "-of", "csv=p=0", file});
  QList<int> times;
  for (const QString& line : QString::fromLocal8Bit(output).split('\n')) {
    if (!line.trimmed().isEmpty()) times << line.trimmed().toInt();
  }
  return times;
}

// Frame `index` of the file, decoded by ffmpeg; null when it cannot be.
inline QImage DecodeFrame(const QString& file, int index, int width, int height) {
  const QByteArray bytes =
      ToolOutput("ffmpeg", {"-v", "error", "-i", file, "-vf",
                            QString("select=eq(n\\,%1)").arg(index), "-fps_mode", "passthrough",
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (bytes.size() != width * height * 3) return {};
  return QImage(reinterpret_cast<const uchar*>(bytes.constData()), width, height, width * 3,
                QImage::Format_RGB888)
      .convertToFormat(QImage::Format_RGB32);
}
