#include "platform/toolkit/canvas.h"

#include <QPainter>

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (!painter_ || x2 <= x1 || y2 <= y1) return;
  if (Brush.Style == bsSolid) painter_->fillRect(x1, y1, x2 - x1, y2 - y1, Brush.Color);
  if (Pen.Style == psClear) return;
  QPen pen(Pen.Color);
  pen.setWidth(0);
  pen.setStyle(Pen.Style == psDash  ? Qt::DashLine
               : Pen.Style == psDot ? Qt::DotLine
                                    : Qt::SolidLine);
  painter_->setPen(pen);
  painter_->setBrush(Qt::NoBrush);
  painter_->drawRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1);
}
