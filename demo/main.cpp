// The demonstration program: one window that exercises the capture control.
#include <QApplication>

#include "demo/Unit2.h"
#include "platform/toolkit/display_check.h"

int main(int argc, char** argv) {
  // Without a display the toolkit would abort; say what is missing instead.
  if (!PrepareDisplay()) return 2;
  // The program reads no arguments of its own; the toolkit gets only the program's name.
  int toolkitArgc = 1;
  char* toolkitArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("lumipic-demo"), nullptr};
  QApplication application(toolkitArgc, toolkitArgv);
  // The title names the program to the desktop; it is not added to window captions.
  QApplication::setApplicationName("TLumipic");
  auto* form = new TForm1;
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  return application.exec();
}
