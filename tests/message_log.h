// Records the messages that SendMessageA is asked to deliver, while it lives.
#pragma once

#include <vector>

#include "platform/testing.h"
#include "platform/vfw/vfw.h"

// While a log lives, its observer appends each message numbered WM_CAP_START or higher to one
// vector, in the order observed, and the queries copy from that vector.
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

class MessageLog {
 public:
  MessageLog() {
    // The lambda captures this object's address, so the log must stay where it was built; hence no
    // copies, and a destructor that takes the observer out.
    platform_testing::SetMessageObserver([this](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (m >= WM_CAP_START) sent.push_back({h, m, w, l});
    });
  }
  ~MessageLog() { platform_testing::SetMessageObserver(nullptr); }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  std::vector<UINT> Numbers() const {
    std::vector<UINT> numbers;
    for (const SentMessage& m : sent) numbers.push_back(m.message);
    return numbers;
  }
  std::vector<SentMessage> Only(UINT message) const {
    std::vector<SentMessage> found;
    for (const SentMessage& m : sent) {
      if (m.message == message) found.push_back(m);
    }
    return found;
  }
  void Clear() { sent.clear(); }

  std::vector<SentMessage> sent;
};
