// A drawing surface with the toolkit's pen and brush. A control's canvas draws while the
// control paints; its handle names it to the platform's drawing calls.
#pragma once

#include "../public_header_begin.h"

#include <QColor>

#include "../win32/win_types.h"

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

class LUMIPIC_EXPORT TCanvas {
 public:
  TCanvas() = default;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;
  ~TCanvas();

  TPen Pen;
  TBrush Brush;

  // Outline from (x1, y1) up to but not including (x2, y2), filled with the brush.
  void Rectangle(int x1, int y1, int x2, int y2);

  // The device context that stands for this canvas, made on first use.
  lumipic::platform::HDC Handle();

  // The painter that draws while the control paints; pen and brush start anew each time.
  void Begin(QPainter* painter);
  void End() { painter_ = nullptr; }

 private:
  QPainter* painter_ = nullptr;
  lumipic::platform::HDC handle_ = 0;
};

#include "../public_header_end.h"
