// Answering dialogs and message boxes in place of the user.
#include <utility>

#include "platform/testing.h"
#include "platform/testing/service.h"

// Each function works on the dialogs state of the test service current at the call; the shown
// record keeps the newest 4096 entries and is returned as a copy.
void platform_testing::AnswerDialogs(std::optional<bool> accept) {
  CurrentTestService().dialogs.accept = accept;
}

std::vector<std::string> platform_testing::ShownDialogs() {
  return CurrentTestService().dialogs.shown.Entries();
}

void platform_testing::ClearShownDialogs() { CurrentTestService().dialogs.shown.Clear(); }

void platform_testing::SetDialogHook(std::function<void(QDialog&)> hook) {
  CurrentTestService().dialogs.hook = std::move(hook);
}
