// The face dialogs and message boxes are shown in: a proportional one. On a machine whose only
// general face is a monospace one, the default face would set every dialog in it.
#pragma once

#include <QFont>

// `font`, or, when it resolves to a fixed-pitch face nobody chose (the machine's default face,
// or a monospace face the machine stands in for a missing one), the same size in the first
// proportional face the machine has. A font the application set that names a fixed-pitch face
// or asks for one is kept as it is.
QFont ProportionalFace(const QFont& font);
