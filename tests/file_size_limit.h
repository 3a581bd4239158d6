// Files may grow to a set size while a FileSizeLimit lives, as on a disk that fills up: a
// write past it fails (EFBIG) instead of raising SIGXFSZ.
#pragma once

#include <sys/resource.h>

#include <csignal>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Set() const { return set_; }
  // Files may grow again.
  void Lift() {
    if (set_) setrlimit(RLIMIT_FSIZE, &old_);
    set_ = false;
    std::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit old_{};
  bool set_ = false;
};
