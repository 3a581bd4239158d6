// The face a form was designed with, and a measured stand-in where the machine lacks it. A
// form's labels size themselves to their texts; in a wider face than designed they run into
// the control beside them.
#pragma once

#include <QFont>
#include <QList>
#include <QStringList>

class QLabel;
class QWidget;

// Makes a designed face available to the application from a free copy of it installed on the
// machine (Debian's fonts-wine ships one of "MS Sans Serif"); true when the face is there.
bool LoadDesignedFace(const QString& family);

// The labels among `form`'s children whose text comes within `gap` pixels of a control beside
// them, or runs past the form's edge.
QList<QLabel*> CrowdedLabels(const QWidget& form, int gap = 2);

// Gives `form` its designed face at `pixelHeight`. Without that face: the first of `fallbacks`
// the machine has, at the largest height up to `pixelHeight` that crowds no label; when none
// fits, the first fallback at `pixelHeight`. Returns the font set.
QFont ApplyFormFont(QWidget& form, const QString& family, int pixelHeight,
                    const QStringList& fallbacks);
