/*
 * Runs a driver's modal dialogs, any of which may outlast the driver, and recycles frame buffers
 * among their holders. Dialogs under way are listed so that destruction can reject them. Buffers
 * circulate between Take and the hold's deleter through a shelf both share, under its lock.
 */
#include "platform/vfw/capture_driver.h"

#include <QDialog>
#include <new>

#include "platform/logging.h"
#include "platform/toolkit/dialogs.h"

CaptureDriver::~CaptureDriver() {
  for (QDialog* dialog : openDialogs_) {
    qCDebug(lcCapture) << "the driver dialog" << dialog->windowTitle()
                       << "was closed unanswered: its driver was disconnected";
    dialog->reject();
  }
}

bool CaptureDriver::RunDialog(QDialog& dialog) {
  openDialogs_.push_back(&dialog);
  bool accepted = false;
  // On Nothing even openDialogs_ is gone, so the return comes before the pop; the log reads only
  // the caller's dialog.
  if (RunCallOut(life_, [&] { accepted = RunModal(dialog); }) == Survived::Nothing) {
    qCDebug(lcCapture) << "the answer of" << dialog.windowTitle()
                       << "was not applied: its driver was disconnected while it was open";
    return false;
  }
  openDialogs_.pop_back();
  return accepted;
}

FrameBufferRing::FrameBufferRing(std::size_t kept) : shelf_(std::make_shared<Shelf>()) {
  shelf_->kept = kept;
}

std::uint8_t* FrameBufferRing::Take(std::size_t bytes, FrameHold* hold) {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
  {
    const std::lock_guard<std::mutex> locked(shelf_->lock);
    auto& free = shelf_->free;
    for (auto it = free.begin(); it != free.end(); ++it) {
      // First fit, not best: with 100 and 200 bytes free, a request for 150 takes the 200, which
      // keeps its capacity of 200 for later.
      if (it->second < bytes) continue;
      buffer = std::move(it->first);
      capacity = it->second;
      free.erase(it);
      break;
    }
    // Buffers too small for the frames of now are of no further use.
    if (!buffer) free.clear();
  }
  if (!buffer) {
    // Uninitialised: a motion-JPEG frame fills only a small part of the worst case it has
    // room for, and the rest is never touched or made resident.
    buffer.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(bytes, 1)]);
    capacity = bytes;
    if (!buffer) {
      qCWarning(lcCapture) << "no memory for a frame buffer of" << bytes << "bytes";
      return nullptr;
    }
  }
  std::uint8_t* const data = buffer.release();
  *hold = std::shared_ptr<std::uint8_t>(data, [shelf = shelf_, capacity](std::uint8_t* given) {
    std::unique_ptr<std::uint8_t[]> back(given);
    const std::lock_guard<std::mutex> locked(shelf->lock);
    // On a full shelf `back` still owns the buffer and frees it, after the lock is released.
    if (shelf->free.size() < shelf->kept) shelf->free.emplace_back(std::move(back), capacity);
  });
  return data;
}
