/*
 * Draws filled and outlined rectangles with a painter borrowed between Begin and End, and keeps a
 * device context handle that is registered on first demand and released with the canvas.
 */
#include "platform/toolkit/canvas.h"

#include <QPainter>

#include "platform/win32/gdi.h"

TCanvas::~TCanvas() {
  if (handle_) ReleaseDeviceContext(handle_);
}

HDC TCanvas::Handle() {
  if (!handle_) handle_ = RegisterDeviceContext();
  return handle_;
}

void TCanvas::Begin(QPainter* painter) {
  painter_ = painter;
  Pen = TPen();
  Brush = TBrush();
}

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
  // The outline reaches one pixel beyond the size drawRect is given: for 0 to 10 it gets 9, and
  // the line lands on pixel 9.
  painter_->drawRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1);
}
