// Where the labels of a rendered form put their ink, for tests of the form's layout.
#pragma once

#include <QImage>
#include <QLabel>
#include <QWidget>
#include <string>
#include <vector>

// The rightmost column, in the form, where `label` draws anything darker than its background;
// -1 when it draws nothing.
inline int InkRight(QLabel& label) {
  const QImage image = label.grab().toImage();
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  for (int x = image.width() - 1; x >= 0; --x) {
    for (int y = 0; y < image.height(); ++y) {
      if (qGray(image.pixel(x, y)) + 60 < qGray(background)) return label.x() + x;
    }
  }
  return -1;
}

// Every way a label of `form` runs into a control beside it or past the form's edge: its box
// overlapping another control's, or its ink reaching the next control to its right.
inline std::vector<std::string> LabelCollisions(QWidget& form) {
  std::vector<std::string> found;
  const QList<QWidget*> children = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    auto* label = qobject_cast<QLabel*>(child);
    if (!label) continue;
    const std::string name = label->objectName().toStdString();
    const int ink = InkRight(*label);
    if (ink < 0) found.push_back(name + " draws no text");
    if (ink >= form.width()) found.push_back(name + " runs past the window's edge");
    for (QWidget* other : children) {
      if (other == label) continue;
      const std::string otherName = other->objectName().toStdString();
      if (label->geometry().intersects(other->geometry())) {
        found.push_back(name + " overlaps " + otherName);
      }
      const bool sameRows = label->y() < other->geometry().bottom() + 1 &&
                            other->y() < label->geometry().bottom() + 1;
      if (sameRows && other->x() > label->x() && ink >= other->x() - 1) {
        found.push_back(name + "'s text touches " + otherName);
      }
    }
  }
  return found;
}
