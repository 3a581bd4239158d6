/*
 * Replaces a font that resolves to a fixed-pitch face, unless the application asked for such a
 * face. ProportionalFace looks at what the font resolves to, then at what was requested, and then
 * walks a list of families until one really resolves to a proportional face.
 */
#include "platform/toolkit/dialog_face.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include "platform/logging.h"

namespace {

bool HasFamily(const QString& family) { return QFontDatabase::families().contains(family); }

// What the application chose; the machine's default face is never taken as a choice.
bool AsksForFixedPitch(const QFont& font) {
  if (font == QFontDatabase::systemFont(QFontDatabase::GeneralFont)) return false;
  if (font.fixedPitch()) return true;
  if (font.styleHint() == QFont::Monospace || font.styleHint() == QFont::TypeWriter) return true;
  for (const QString& family : font.families()) {
    if (HasFamily(family) && QFontDatabase::isFixedPitch(family)) return true;
  }
  return HasFamily(font.family()) && QFontDatabase::isFixedPitch(font.family());
}

bool ResolvesProportional(const QFont& font) { return !QFontInfo(font).fixedPitch(); }

}  // namespace

QFont ProportionalFace(const QFont& font) {
  if (ResolvesProportional(font) || AsksForFixedPitch(font)) return font;
  // Common free sans faces first, then any proportional face with Latin letters.
  QStringList candidates = {"DejaVu Sans", "Liberation Sans", "Noto Sans", "FreeSans", "Cantarell"};
  candidates += QFontDatabase::families(QFontDatabase::Latin);
  for (const QString& family : candidates) {
    if (!HasFamily(family) || QFontDatabase::isFixedPitch(family)) continue;
    // Working on a copy keeps the size, weight and slant; the families and the style hint are
    // replaced.
    QFont face = font;
    face.setFamilies({family});
    face.setStyleHint(QFont::SansSerif);
    // Asked of the finished font, since the family's own flag does not prove what this request
    // resolves to.
    if (ResolvesProportional(face)) {
      qCDebug(lcToolkit) << "the default face" << QFontInfo(font).family()
                         << "is fixed-pitch; dialogs use" << family;
      return face;
    }
  }
  qCDebug(lcToolkit) << "no proportional face on this machine; dialogs keep"
                     << QFontInfo(font).family();
  return font;
}
