// A push button that can carry a picture beside its caption, split into glyph cells.
// Its handlers are bound to Click().
#pragma once

#include <QPushButton>

#include "platform/toolkit/application.h"

class TBitBtn : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(int NumGlyphs READ NumGlyphs WRITE setNumGlyphs)
 public:
  explicit TBitBtn(QWidget* parent = nullptr) : QPushButton(parent) {
    QObject::connect(this, &QPushButton::clicked, this,
                     [this] { RunHandler([this] { emit Click(); }); });
  }
  int NumGlyphs() const { return numGlyphs_; }
  void setNumGlyphs(int count) { numGlyphs_ = count < 1 ? 1 : count; }

 signals:
  // The button's click event; an error its handler raises goes to the standard error box.
  void Click();

 private:
  int numGlyphs_ = 1;
};
