// The application's side of the toolkit: the error a picture raises when the clipboard holds
// none, and the standard error box that shows such an error when a handler let it through.
#pragma once

#include <QString>
#include <stdexcept>

class EInvalidGraphic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shows the error in the application's standard error box.
void ShowException(const std::exception& error);

// Runs an event handler; an error it raises ends up in the standard error box.
template <typename Handler>
void RunHandler(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  }
}
