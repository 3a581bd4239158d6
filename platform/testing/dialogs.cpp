// Test hooks that answer dialogs and message boxes in place of the user.
#include <QDialog>
#include <QString>
#include <utility>

#include "platform/test_seams.h"
#include "platform/testing.h"
#include "platform/testing/bounded_log.h"

namespace {

struct Answering {
  std::optional<bool> accept;
  std::function<void(QDialog&)> hook;
  BoundedLog<std::string> shown;
};

Answering& State() {
  static Answering state;
  return state;
}

std::optional<bool> Answer(QDialog* dialog, const QString& text) {
  Answering& state = State();
  if (!state.accept) return std::nullopt;
  state.shown.Add(text.toStdString());
  if (dialog && state.hook) state.hook(*dialog);
  return state.accept;
}

}  // namespace

void platform_testing::AnswerDialogs(std::optional<bool> accept) {
  State().accept = accept;
  if (accept)
    test_seams::AnswerDialog() = Answer;
  else
    test_seams::AnswerDialog() = nullptr;
}

std::vector<std::string> platform_testing::ShownDialogs() { return State().shown.Entries(); }

void platform_testing::ClearShownDialogs() { State().shown.Clear(); }

void platform_testing::SetDialogHook(std::function<void(QDialog&)> hook) {
  State().hook = std::move(hook);
}
