// A windowed control with its own window handle, a canvas and a virtual Paint: the base of
// controls that draw themselves and own child windows of the platform.
#pragma once

#include "../public_header_begin.h"

#include <QCursor>
#include <QString>
#include <QWidget>

#include "../win32/window.h"
#include "canvas.h"

enum TComponentStateFlag { csDesigning = 0x1 };

class LUMIPIC_EXPORT TCustomControl : public QWidget, public lumipic::platform::WindowObject {
  Q_OBJECT
  // Name, the bounds, Cursor and Hint are QWidget's objectName, geometry, cursor and toolTip
  // under other names: a form designer edits those, so these are not designable.
  Q_PROPERTY(QString Name READ Name WRITE setName DESIGNABLE false)
  Q_PROPERTY(int Tag READ Tag WRITE setTag)
  Q_PROPERTY(int Left READ Left WRITE setLeft DESIGNABLE false)
  Q_PROPERTY(int Top READ Top WRITE setTop DESIGNABLE false)
  Q_PROPERTY(int Width READ Width WRITE setWidth DESIGNABLE false)
  Q_PROPERTY(int Height READ Height WRITE setHeight DESIGNABLE false)
  Q_PROPERTY(QCursor Cursor READ Cursor WRITE setControlCursor DESIGNABLE false)
  Q_PROPERTY(QString Hint READ Hint WRITE setHint DESIGNABLE false)
  Q_PROPERTY(int HelpContext READ HelpContext WRITE setHelpContext)

 public:
  explicit TCustomControl(QWidget* owner = nullptr);
  ~TCustomControl() override;

  QString Name() const { return objectName(); }
  void setName(const QString& name) { setObjectName(name); }
  int Tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  int Left() const { return x(); }
  void setLeft(int left) { move(left, y()); }
  int Top() const { return y(); }
  void setTop(int top) { move(x(), top); }
  int Width() const { return width(); }
  void setWidth(int width) { resize(width, height()); }
  int Height() const { return height(); }
  void setHeight(int height) { resize(width(), height); }
  QCursor Cursor() const { return cursor(); }
  void setControlCursor(const QCursor& shape) { setCursor(shape); }
  QString Hint() const { return toolTip(); }
  void setHint(const QString& hint) { setToolTip(hint); }
  int HelpContext() const { return helpContext_; }
  void setHelpContext(int context) { helpContext_ = context; }

  int ComponentState() const { return componentState_; }
  // Set while the control is placed on a form in a form designer.
  void setDesigning(bool designing);

  // While one lives, new controls begin in the designing state, before their own constructors
  // run: a form designer makes its controls inside one, so none of them reaches for a device.
  class DesigningScope {
   public:
    DesigningScope();
    ~DesigningScope();
    DesigningScope(const DesigningScope&) = delete;
    DesigningScope& operator=(const DesigningScope&) = delete;
  };

  QWidget* Widget() override { return this; }

 protected:
  // Draws the control on Canvas(); called for every repaint.
  virtual void Paint() {}
  TCanvas* Canvas() { return &canvas_; }
  void paintEvent(QPaintEvent* event) override;

 private:
  TCanvas canvas_;
  int tag_ = 0;
  int helpContext_ = 0;
  int componentState_ = 0;
};

#include "../public_header_end.h"
