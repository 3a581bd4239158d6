// Where the test library (platform/testing/) steps into the shipped code, and the counts it
// reads. Every hook is empty in an application, and the shipped code keeps no record for
// tests: whatever a test wants remembered, the test library remembers, within bounds.
#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/win32/win_types.h"

class QDialog;
class V4l2System;

namespace test_seams {

// Sees every SendMessageA, delivered or not, before the window answers it.
std::function<void(HWND, UINT, WPARAM, LPARAM)>& MessageSent();
// Sees every index capGetDriverDescriptionA is asked for.
std::function<void(UINT)>& DriverQueried();
// Sees every MessageBeep.
std::function<void()>& Beeped();
// Answers a modal dialog or a message box without showing it (`text` is a dialog's title or
// a box's text): true accepts, false cancels, no answer shows it.
std::function<std::optional<bool>(QDialog* dialog, const QString& text)>& AnswerDialog();
// Stands in for the camera system calls while set.
V4l2System*& CameraSystem();
// Stands in for the capture service's version while set.
std::optional<DWORD>& ServiceVersion();

// Counts of what is alive.
std::size_t LiveWindows();
std::size_t LiveGlobalBlocks();
// How many times a new global block got the storage of a freed one.
std::size_t RecycledGlobalStorage();

}  // namespace test_seams
