// The platform's test interface, included only by tests and built only into the test library
// (platform/testing/, library lumipic_testing): install drivers at indices, deliver a frame
// now, count beeps, see live global blocks and the messages windows are sent.
//
// A test program runs in a capture service of the test library's from its start; every
// function here that changes drivers, dialogs, beeps, the version, the camera or the message
// observer works on the innermost service, which a ScopedService can replace for a while.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

class CaptureService;
class QDialog;
struct DriverEntry;
struct DriverScript;
class V4l2System;

namespace platform_testing {

class TestService;

// A capture service of the test's own, current while this lives: its drivers are the cameras
// `cameras` offers (borrowed for its lifetime; null: the real ones) and then the test pattern,
// until the test installs others; dialogs are shown until answered, no beep is counted yet,
// the version is the application's and no message is observed. Scopes nest.
class ScopedService {
 public:
  explicit ScopedService(V4l2System* cameras = nullptr);
  ~ScopedService();
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  CaptureService& Service();

 private:
  std::unique_ptr<TestService> service_;
};

// Called for every SendMessageA, delivered or not, before the window answers it.
using MessageObserver = std::function<void(HWND, UINT, WPARAM, LPARAM)>;
void SetMessageObserver(MessageObserver observer);

// Facts of the whole process, whatever service is current.
std::size_t LiveGlobalBlocks();
// How many times a new global block got the storage of a freed one.
std::size_t RecycledGlobalStorage();
std::size_t LiveWindows();
int BeepCount();

void InstallDriver(UINT index, DriverEntry entry);
// A scripted driver at `index`; every capture window that connects to it shares `script`.
void InstallScriptedDriver(UINT index, std::shared_ptr<DriverScript> script,
                           const char* name = "Scripted driver", const char* version = "1.0");
// The built-in test pattern at `index`, wherever the cameras put it otherwise.
void InstallTestPattern(UINT index);
// A driver at `index` that hands over `frame`, of `format`, in place at every read, as a camera
// hands over its mapped buffer: no copy and no allocation per frame.
void InstallStoredFrameDriver(UINT index, std::vector<std::uint8_t> format,
                              std::vector<std::uint8_t> frame);
void RemoveDriver(UINT index);
void RemoveAllDrivers();
// Back to the drivers of a fresh start; also forgets the queries below.
void ResetDrivers();
// The indices capGetDriverDescriptionA was asked for, in order.
std::vector<UINT> DriverDescriptionQueries();

// Camera system calls go to `system` (a fake camera) instead of the real ones; null puts the
// real ones back. ResetDrivers then lists the cameras it offers.
void SetCameraSystem(V4l2System* system);

void SetServiceVersion(DWORD version);
void ResetServiceVersion();

// Has the capture window take one frame now, as its timer would; false when it took none.
bool DeliverFrameNow(HWND captureWindow);

// Answers every dialog and message box at once, accepting or not, without showing it; an
// empty answer shows them again.
void AnswerDialogs(std::optional<bool> accept);
// The titles of dialogs and the texts of message boxes answered so far.
std::vector<std::string> ShownDialogs();
void ClearShownDialogs();
// Called with each dialog and message box that is answered without being shown, before the
// answer, so that a test can fill in its fields, or do what a handler could do while it is open.
void SetDialogHook(std::function<void(QDialog&)> hook);

}  // namespace platform_testing
