/*
 * Gives a form its designed font or finds a substitute by trial. ApplyFormFont has
 * LoadDesignedFace look for the family or load it from a known file; failing that, it sets one
 * fallback after another on the form itself, at shrinking heights, until CrowdedLabels reports
 * none. The labels must therefore be in place with their texts before the call.
 */
#include "platform/toolkit/form_font.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QWidget>
#include <map>

#include "platform/logging.h"

namespace {

// Free copies of designed faces, where Debian installs them.
const std::map<QString, QStringList>& FaceFiles() {
  static const std::map<QString, QStringList> files = {
      {"MS Sans Serif", {"/usr/share/wine/fonts/ms_sans_serif.ttf"}},
  };
  return files;
}

bool HasFamily(const QString& family) { return QFontDatabase::families().contains(family); }

QFont FaceAt(const QString& family, int pixelHeight) {
  QFont font(family);
  font.setPixelSize(pixelHeight);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

bool LoadDesignedFace(const QString& family) {
  if (HasFamily(family)) return true;
  const auto files = FaceFiles().find(family);
  if (files == FaceFiles().end()) return false;
  for (const QString& file : files->second) {
    if (!QFile::exists(file)) continue;
    if (QFontDatabase::addApplicationFont(file) < 0) {
      qCWarning(lcToolkit) << "the face in" << file << "could not be loaded";
      continue;
    }
    // A file can load and still bring a family of another name, so the name is looked up again.
    if (HasFamily(family)) return true;
  }
  qCDebug(lcToolkit) << "no copy of the face" << family << "on this machine";
  return false;
}

QList<QLabel*> CrowdedLabels(const QWidget& form, int gap) {
  QList<QLabel*> crowded;
  // Direct children share the form's coordinates, so their geometries can be compared with each
  // other and with its width.
  const QList<QWidget*> children = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    auto* label = qobject_cast<QLabel*>(child);
    if (!label || label->isHidden()) continue;
    // What the text needs, a gap wider, whatever size the label was given.
    const QRect needs(label->pos(), QSize(label->sizeHint().width() + gap, label->height()));
    // right() is the last pixel covered: a label at 10 that needs 90 ends at 99 and still fits a
    // form 100 wide.
    bool isCrowded = needs.right() >= form.width();
    for (QWidget* other : children) {
      if (other != label && !other->isHidden() && needs.intersects(other->geometry())) {
        isCrowded = true;
      }
    }
    if (isCrowded) crowded.append(label);
  }
  return crowded;
}

QFont ApplyFormFont(QWidget& form, const QString& family, int pixelHeight,
                    const QStringList& fallbacks) {
  if (LoadDesignedFace(family)) {
    form.setFont(FaceAt(family, pixelHeight));
    return form.font();
  }
  QString first;
  for (const QString& fallback : fallbacks) {
    if (!HasFamily(fallback)) continue;
    if (first.isEmpty()) first = fallback;
    // Down to three quarters of the designed height; smaller would no longer be legible.
    for (int height = pixelHeight; height * 4 >= pixelHeight * 3; --height) {
      // For a height of 13 the trials are 13, 12, 11 and 10, as 10 * 4 = 40 still reaches 13 * 3 =
      // 39.
      form.setFont(FaceAt(fallback, height));
      if (CrowdedLabels(form).isEmpty()) {
        qCDebug(lcToolkit) << "without" << family << "the form uses" << fallback << height << "px";
        return form.font();
      }
    }
  }
  qCDebug(lcToolkit) << "no face fits the form's labels; it uses" << first;
  form.setFont(FaceAt(first.isEmpty() ? family : first, pixelHeight));
  return form.font();
}
