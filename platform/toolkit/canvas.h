// A drawing surface with the toolkit's pen and brush, valid while its control paints.
#pragma once

#include <QColor>

class QPainter;

enum TPenStyle { psSolid, psDash, psDot, psClear };
enum TBrushStyle { bsSolid, bsClear };

struct TPen {
  TPenStyle Style = psSolid;
  QColor Color = Qt::black;
};

struct TBrush {
  TBrushStyle Style = bsSolid;
  QColor Color = Qt::white;
};

class TCanvas {
 public:
  TPen Pen;
  TBrush Brush;

  // Outline from (x1, y1) up to but not including (x2, y2), filled with the brush.
  void Rectangle(int x1, int y1, int x2, int y2);

  // The painter that draws while the control paints; null outside painting.
  void Begin(QPainter* painter) { painter_ = painter; }
  void End() { painter_ = nullptr; }

 private:
  QPainter* painter_ = nullptr;
};
