// The mark a capture window draws over its picture while it records: a red dot, the time
// recorded so far and the number of frames kept.
#pragma once

#include <QString>
#include <cstdint>

class QPainter;
class QRect;

// "0:07 · 105 frames"
QString RecordingMarkText(std::uint32_t elapsedMs, std::int64_t frames);

// Draws the mark in the top-left corner of `bounds`.
void DrawRecordingMark(QPainter& painter, const QRect& bounds, std::uint32_t elapsedMs,
                       std::int64_t frames);
