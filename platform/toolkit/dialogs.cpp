#include "platform/toolkit/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <functional>
#include <optional>
#include <vector>

#include "platform/capture_service.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/dialog_face.h"

namespace {

// The capture service's answer, when it answers in place of the user.
std::optional<bool> ServiceAnswer(QDialog& dialog, const QString& text) {
  DialogAnswerer* answerer = CaptureService::Current().Dialogs();
  return answerer ? answerer->Answer(dialog, text) : std::nullopt;
}

// Dialogs read as prose: never in a monospace face the machine stood in for the default one.
void GiveProportionalFace(QWidget& dialog) {
  const QFont font = dialog.font();
  const QFont face = ProportionalFace(font);
  if (face != font) dialog.setFont(face);
}

}  // namespace

bool RunModal(QDialog& dialog) {
  GiveProportionalFace(dialog);
  if (const std::optional<bool> answer = ServiceAnswer(dialog, dialog.windowTitle())) {
    if (*answer)
      dialog.accept();
    else
      dialog.reject();
    return *answer;
  }
  return dialog.exec() == QDialog::Accepted;
}

void ShowErrorBox(QWidget* parent, const QString& text) {
  // Made before it is answered, so that an answerer sees it as a dialog like any other.
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  parent);
  GiveProportionalFace(box);
  if (ServiceAnswer(box, text)) return;
  box.exec();
}

bool AskOkCancel(QWidget* parent, const QString& title, const QString& text) {
  // The question is handed to the answerer too: it stands for whatever happens while the
  // question is open.
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setDefaultButton(QMessageBox::Ok);
  GiveProportionalFace(box);
  if (const std::optional<bool> answer = ServiceAnswer(box, text)) return *answer;
  return box.exec() == QMessageBox::Ok;
}

void ShowException(const std::exception& error) {
  ShowErrorBox(QApplication::activeWindow(), QString::fromUtf8(error.what()));
}
