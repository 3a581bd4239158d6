// The file a recording is written to, always a local file: opened by this process itself,
// never as a URL, never through a link at its own name, never blocking on a pipe or a device,
// and only ever a regular file. A file that stood at the name before is kept as it was until
// the recording really begins; a file that the recording created is removed again when the
// recording never began. Nothing else is ever removed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "platform/vfw/capture_failure.h"

class CaptureFile {
 public:
  // Opens or creates the file a capture file name stands for (a drive-letter name or an
  // ordinary Linux path). Null, with `failure` filled in, when that cannot be done.
  static std::unique_ptr<CaptureFile> Open(const std::string& name, CaptureFailure* failure);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int Descriptor() const { return fd_.Get(); }
  // True when this recording created the file, false when it stood there before.
  bool Created() const { return created_; }
  const std::string& Path() const { return path_; }

  // The recording really begins: a file that stood at the name is emptied, and from now on
  // the file is the recording's and stays. False when it cannot be emptied.
  bool Begin();
  bool Began() const { return began_; }
  // Before the recording began: removes the file again when this recording created it and it
  // is still the one at its name; a file that stood there before is left as it is. Also done
  // when a file that never began goes away.
  void Discard();

 private:
  CaptureFile() = default;

  UniqueFd folder_;
  UniqueFd fd_;
  std::string leaf_;
  std::string path_;
  bool created_ = false;
  bool began_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
