// The mark a capture window draws over its picture while it records: a red dot, the time
// recorded so far and the number of frames kept, and while sound is recorded a small meter of
// its level.
#pragma once

#include <QString>
#include <cstdint>

class QPainter;
class QRect;

// "0:07 · 105 frames"
QString RecordingMarkText(std::uint32_t elapsedMs, std::int64_t frames);

// Draws the mark in the top-left corner of `bounds`. `soundLevel`, 0 to 1, fills the meter;
// below 0 there is no sound and no meter.
void DrawRecordingMark(QPainter& painter, const QRect& bounds, std::uint32_t elapsedMs,
                       std::int64_t frames, float soundLevel = -1);
