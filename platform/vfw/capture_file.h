// The file a recording is written to, always a local file: opened by this process itself,
// never as a URL, never through a link at its own name, never blocking on a pipe or a device,
// and only ever a regular file. A file that stood at the name before is kept as it was until
// the recording keeps its first frame; a file that the recording created is removed again when
// the recording kept none. Nothing else is ever removed. While it is open, the file is locked
// against every other recording, in this process and in others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // The recording begins writing. A file that stood at the name is written over in place;
  // what it held is kept (see Preserve) until Keep, so that Discard can put it back.
  bool Begin();
  bool Began() const { return began_; }
  // Before the bytes at [offset, offset + size) are written over, until Keep: saves what the
  // earlier file held there. False when it cannot be read.
  bool Preserve(std::int64_t offset, std::size_t size);
  // The recording holds a readable frame: the file is the recording's from now on and ends
  // at `end` (the rest of an earlier, longer file is cut off). False when it cannot be cut.
  bool Keep(std::int64_t end);
  bool Kept() const { return kept_; }
  // Before Keep: removes the file again when this recording created it and it is still the
  // one at its name; a file that stood there before is put back as it was. Also done when a
  // file not kept goes away.
  void Discard();

 private:
  CaptureFile() = default;

  UniqueFd folder_;
  UniqueFd fd_;
  std::string leaf_;
  std::string path_;
  bool created_ = false;
  bool began_ = false;
  bool kept_ = false;
  std::int64_t earlierSize_ = 0;       // of the file that stood at the name
  std::vector<std::uint8_t> earlier_;  // its first bytes, as far as they were written over
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
