// A label that sizes itself to its text and keeps its left edge.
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
};
