// A fixed-size dialog window whose Height counts the whole window, frame and caption included,
// as the platform's system metrics give them.
#pragma once

#include <QWidget>

class TForm : public QWidget {
  Q_OBJECT
 public:
  explicit TForm(QWidget* parent = nullptr);
  int Height() const;
  void setHeight(int height);
  int ClientWidth() const { return width(); }
  int ClientHeight() const { return height(); }
  // Fixes the client area at this size.
  void setClientSize(int width, int height);

  // Height of the caption and frames that the window adds around its client area.
  static int NonClientHeight();
};
