// The context capture windows run in: the installed drivers, the system calls cameras make, the
// version the service reports, who answers dialogs, where a beep goes, and an optional observer
// of the entry points. An application gets the default one (real system calls, dialogs shown to
// the user) without doing anything; a program that needs other parts builds a service with them
// and makes it current for a while. The service belongs to the GUI thread, as everything it
// holds does.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "platform/win32/win_types.h"

class DriverRegistry;
class QDialog;
class V4l2System;

// Answers modal dialogs and message boxes in place of the user.
class DialogAnswerer {
 public:
  virtual ~DialogAnswerer() = default;
  // `text` is a dialog's title or a box's text. True accepts, false cancels, no answer shows
  // the dialog to the user. May do anything the user could while the dialog is open.
  virtual std::optional<bool> Answer(QDialog& dialog, const QString& text) = 0;
};

// Where MessageBeep's sound goes.
class BeepSink {
 public:
  virtual ~BeepSink() = default;
  virtual void Beep() = 0;
};

// The version an application's service reports, 1.0.0: major in the top byte, minor in the
// next, build in the low word.
constexpr DWORD kDefaultServiceVersion = 0x01000000;

// What the service reports as its version, in the form above.
class ServiceVersion {
 public:
  virtual ~ServiceVersion() = default;
  virtual DWORD Version() = 0;
};

// Sees the service's entry points as they are called, before they answer: for diagnostics (a
// trace of the messages a control sends, a test's record). May do anything the caller could.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  // Every SendMessageA, delivered or not.
  virtual void MessageSent(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Every index capGetDriverDescriptionA is asked for.
  virtual void DriverDescriptionAsked(UINT index);
};

class CaptureService {
 public:
  // What a service is built from; an empty part gets the application's default.
  struct Parts {
    std::unique_ptr<V4l2System> cameraSystem;   // default: the real system calls
    std::unique_ptr<ServiceVersion> version;    // default: kDefaultServiceVersion
    std::unique_ptr<DialogAnswerer> dialogs;    // default: none, every dialog is shown
    std::unique_ptr<BeepSink> beeps;            // default: the desktop's sound
    std::unique_ptr<ServiceObserver> observer;  // default: none
  };

  // While a scope lives, its service is the current one. Scopes nest: each puts back the one
  // current before it.
  class Scope {
   public:
    explicit Scope(CaptureService& service);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CaptureService& service_;
    CaptureService* previous_;
  };

  CaptureService();
  explicit CaptureService(Parts parts);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // The service of the innermost live scope; without one, the process's default, made on first
  // use and destroyed at exit.
  static CaptureService& Current();

  DriverRegistry& Drivers() { return *drivers_; }
  V4l2System& CameraSystem() { return *cameraSystem_; }
  DWORD Version() { return version_->Version(); }
  // Null: dialogs are shown to the user.
  DialogAnswerer* Dialogs() { return dialogs_.get(); }
  void Beep() { beeps_->Beep(); }
  // Null: nothing observes the entry points.
  ServiceObserver* Observer() { return observer_.get(); }

 private:
  // Destroyed in the reverse order: the driver list, whose cameras use the system calls, goes
  // before them.
  std::unique_ptr<V4l2System> cameraSystem_;
  std::unique_ptr<ServiceVersion> version_;
  std::unique_ptr<DialogAnswerer> dialogs_;
  std::unique_ptr<BeepSink> beeps_;
  std::unique_ptr<ServiceObserver> observer_;
  std::unique_ptr<DriverRegistry> drivers_;
};
