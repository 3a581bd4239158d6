#include "platform/toolkit/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <functional>
#include <optional>
#include <vector>

#include "platform/testing.h"
#include "platform/toolkit/application.h"

namespace {

std::optional<bool>& TestAnswer() {
  static std::optional<bool> answer;
  return answer;
}

std::function<void(QDialog&)>& Hook() {
  static std::function<void(QDialog&)> hook;
  return hook;
}

std::vector<std::string>& Shown() {
  static std::vector<std::string> shown;
  return shown;
}

}  // namespace

bool RunModal(QDialog& dialog) {
  if (TestAnswer()) {
    Shown().push_back(dialog.windowTitle().toStdString());
    if (Hook()) Hook()(dialog);
    if (*TestAnswer())
      dialog.accept();
    else
      dialog.reject();
    return *TestAnswer();
  }
  return dialog.exec() == QDialog::Accepted;
}

void ShowErrorBox(QWidget* parent, const QString& text) {
  if (TestAnswer()) {
    Shown().push_back(text.toStdString());
    return;
  }
  QMessageBox::critical(parent, QCoreApplication::applicationName(), text);
}

bool AskOkCancel(QWidget* parent, const QString& title, const QString& text) {
  if (TestAnswer()) {
    Shown().push_back(text.toStdString());
    return *TestAnswer();
  }
  return QMessageBox::question(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                               QMessageBox::Ok) == QMessageBox::Ok;
}

void ShowException(const std::exception& error) {
  ShowErrorBox(QApplication::activeWindow(), QString::fromUtf8(error.what()));
}

void platform_testing::AnswerDialogs(std::optional<bool> accept) { TestAnswer() = accept; }

std::vector<std::string> platform_testing::ShownDialogs() { return Shown(); }

void platform_testing::ClearShownDialogs() { Shown().clear(); }

void platform_testing::SetDialogHook(std::function<void(QDialog&)> hook) {
  Hook() = std::move(hook);
}
