// A push button that can carry a picture beside its caption, split into glyph cells.
#pragma once

#include <QPushButton>

class TBitBtn : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(int NumGlyphs READ NumGlyphs WRITE setNumGlyphs)
 public:
  explicit TBitBtn(QWidget* parent = nullptr) : QPushButton(parent) {}
  int NumGlyphs() const { return numGlyphs_; }
  void setNumGlyphs(int count) { numGlyphs_ = count < 1 ? 1 : count; }

 private:
  int numGlyphs_ = 1;
};
