// A label that sizes itself to its text and keeps its left edge, except where the text would
// run past its window's right edge: it then moves left as far as it must to show the text
// whole, never onto the control to its left, and goes back once the text fits again.
#pragma once

#include <QLabel>

class TLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLabel(QWidget* parent = nullptr);
  void setText(const QString& text);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void FitToText();

  int left_ = 0;        // where the label was put
  int shiftedTo_ = -1;  // where it moved itself to, or -1
};
