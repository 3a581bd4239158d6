/*
 * Paints the recording mark over a picture and builds the text it carries. The text is formatted
 * first, because its measured width sets the width of the dark backing, and the dot, the meter and
 * the text are then placed relative to that backing. The painter's state is saved and restored
 * around it all, so the caller's font, pen and brush survive.
 */
#include "platform/vfw/recording_mark.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <cmath>

QString RecordingMarkText(std::uint32_t elapsedMs, std::int64_t frames) {
  // Rounded down: 67900 ms gives 67 seconds, shown as 1:07. Minutes do not wrap into hours, so one
  // hour reads 60:00.
  const std::uint32_t seconds = elapsedMs / 1000;
  return QString("%1:%2 \u00b7 %3 %4")
      .arg(seconds / 60)
      .arg(seconds % 60, 2, 10, QChar('0'))
      .arg(frames)
      .arg(frames == 1 ? "frame" : "frames");
}

void DrawRecordingMark(QPainter& painter, const QRect& bounds, std::uint32_t elapsedMs,
                       std::int64_t frames, float soundLevel) {
  painter.save();
  QFont font = painter.font();
  font.setPixelSize(10);
  painter.setFont(font);
  const QString text = RecordingMarkText(elapsedMs, frames);
  const QFontMetrics metrics(font);
  // A meter width of 0 doubles as the flag for no meter.
  const int dot = 8, pad = 3, meter = soundLevel >= 0 ? 4 : 0;
  const int height = std::max(dot, metrics.height()) + 2 * pad;
  // A dark backing keeps the mark readable over any picture.
  const QRect backing(
      bounds.left() + 2, bounds.top() + 2,
      pad + dot + pad + metrics.horizontalAdvance(text) + pad + (meter ? meter + pad : 0), height);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 160));
  painter.drawRect(backing);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(230, 0, 0));
  painter.drawEllipse(QRect(backing.left() + pad, backing.center().y() - dot / 2, dot, dot));
  if (meter) {
    // The level as a bar that rises from the bottom, green, then amber near full scale.
    const QRect track(backing.right() - pad - meter + 1, backing.top() + pad, meter,
                      backing.height() - 2 * pad);
    // Clamped so that a level above 1 cannot rise out of the track; on a track 12 pixels high, 0.5
    // fills 6.
    const int filled = int(std::lround(std::clamp(soundLevel, 0.0f, 1.0f) * track.height()));
    painter.setBrush(QColor(80, 80, 80));
    painter.drawRect(track);
    painter.setBrush(soundLevel > 0.9f ? QColor(240, 170, 0) : QColor(0, 200, 60));
    painter.drawRect(QRect(track.left(), track.bottom() - filled + 1, meter, filled));
  }
  painter.setPen(Qt::white);
  painter.drawText(backing.adjusted(pad + dot + pad, 0, -(meter ? meter + pad : 0), 0),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
  painter.restore();
}
