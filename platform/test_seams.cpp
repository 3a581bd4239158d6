#include "platform/test_seams.h"

std::function<void(HWND, UINT, WPARAM, LPARAM)>& test_seams::MessageSent() {
  static std::function<void(HWND, UINT, WPARAM, LPARAM)> hook;
  return hook;
}

std::function<void(UINT)>& test_seams::DriverQueried() {
  static std::function<void(UINT)> hook;
  return hook;
}

std::function<void()>& test_seams::Beeped() {
  static std::function<void()> hook;
  return hook;
}

std::function<std::optional<bool>(QDialog*, const QString&)>& test_seams::AnswerDialog() {
  static std::function<std::optional<bool>(QDialog*, const QString&)> hook;
  return hook;
}

V4l2System*& test_seams::CameraSystem() {
  static V4l2System* system = nullptr;
  return system;
}

std::optional<DWORD>& test_seams::ServiceVersion() {
  static std::optional<DWORD> version;
  return version;
}
