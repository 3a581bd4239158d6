// Whether the application's windows have a display to open on, checked before the toolkit
// starts: without one the toolkit would abort with advice that does not fit (reinstalling),
// so the program says instead what is missing and what to do.
#pragma once

#include <QByteArray>
#include <QString>

struct DisplayEnvironment {
  QByteArray display;         // DISPLAY: an X server
  QByteArray waylandDisplay;  // WAYLAND_DISPLAY: a Wayland compositor's socket
  QByteArray runtimeDir;      // XDG_RUNTIME_DIR, where a relative Wayland socket lives
  QByteArray platform;        // QT_QPA_PLATFORM, when the user chose the toolkit's platform
  static DisplayEnvironment FromProcess();
};

struct DisplayChoice {
  bool usable = false;
  // The toolkit platform to start with; empty for the toolkit's own choice.
  QByteArray platform;
  // When not usable: what is missing and what to do, in words for the person who started it.
  QString problem;
};

// Tries the displays the environment names: an X server first, then a Wayland compositor
// (chosen explicitly, as the toolkit tries only X unless told otherwise). A platform the user
// chose is kept, and only its own display checked.
DisplayChoice ChooseDisplay(const DisplayEnvironment& environment);

// For a program's start, before the toolkit: applies the choice to this process, or prints
// the problem on the standard error stream and returns false.
bool PrepareDisplay();
