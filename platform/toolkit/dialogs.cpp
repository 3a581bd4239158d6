#include "platform/toolkit/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <functional>
#include <optional>
#include <vector>

#include "platform/test_seams.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/dialog_face.h"

namespace {

// The test library's answer, when it answers in place of the user.
std::optional<bool> TestAnswer(QDialog* dialog, const QString& text) {
  const auto& answer = test_seams::AnswerDialog();
  return answer ? answer(dialog, text) : std::nullopt;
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
  if (const std::optional<bool> answer = TestAnswer(&dialog, dialog.windowTitle())) {
    if (*answer)
      dialog.accept();
    else
      dialog.reject();
    return *answer;
  }
  return dialog.exec() == QDialog::Accepted;
}

void ShowErrorBox(QWidget* parent, const QString& text) {
  // Made before it is answered, so that a test answering it sees it as a dialog like any other.
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  parent);
  GiveProportionalFace(box);
  if (TestAnswer(&box, text)) return;
  box.exec();
}

bool AskOkCancel(QWidget* parent, const QString& title, const QString& text) {
  // The question is handed to the test's hook too: it stands for whatever happens while the
  // question is open.
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setDefaultButton(QMessageBox::Ok);
  GiveProportionalFace(box);
  if (const std::optional<bool> answer = TestAnswer(&box, text)) return *answer;
  return box.exec() == QMessageBox::Ok;
}

void ShowException(const std::exception& error) {
  ShowErrorBox(QApplication::activeWindow(), QString::fromUtf8(error.what()));
}
