/*
 * Installs a process-wide FFmpeg log callback that formats each message into one line and passes
 * it on as a warning or a debug entry, by its level.
 */
#include "platform/vfw/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/logging.h"

namespace {

// FFmpeg's own messages go to the recording's logging category, never to the application's
// standard error.
void LogFfmpegMessage(void* context, int level, const char* format, va_list arguments) {
  // FFmpeg leaves level filtering to the callback; larger numbers are less severe.
  if (level > av_log_get_level()) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
  // Trailing line ends are cut because the logger ends the line itself.
  std::size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
  if (length == 0) return;
  if (level <= AV_LOG_WARNING) {
    qCWarning(lcRecording) << "FFmpeg:" << line;
  } else {
    qCDebug(lcRecording) << "FFmpeg:" << line;
  }
}

}  // namespace

void RouteFfmpegMessages() {
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(&LogFfmpegMessage); });
}
