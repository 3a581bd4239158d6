/*
 * Exercises the platform layer's Win32-style calls: window handles, global memory blocks, system
 * metrics, the beep, and the mapping of drive-letter paths to folders. The window tests send
 * messages through handles to a small echoing window, so an answer of zero shows that nothing was
 * reached. The memory tests compare the count of live blocks with a starting value instead of
 * expecting an absolute number. The path tests change process-wide state, namely two environment
 * variables and the working folder, so the calls under test have to run while those changes are in
 * force, and the old values are put back afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/win32/beep.h"
#include "platform/win32/drive_paths.h"
#include "platform/win32/global_memory.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/system_metrics.h"
#include "platform/win32/window.h"

namespace {

// A window that answers every message with its number and counts what it is sent.
class EchoWindow : public WindowObject {
 public:
  QWidget* Widget() override { return &widget; }
  LRESULT WindowProc(UINT message, WPARAM, LPARAM) override {
    ++received;
    // Echoing the number makes delivery visible: 0x401 comes back as 0x401, while a handle that
    // names nothing gives 0.
    return LRESULT(message);
  }
  QWidget widget;
  int received = 0;
};

TEST(Win32, HandlesThatNameNothingAnswerZero) {
  EchoWindow window;
  const HWND live = window.Handle();
  HWND freed;
  {
    EchoWindow gone;
    freed = gone.Handle();
  }
  // Three ways to name nothing: the null handle, a number not handed out here, and a handle whose
  // window has been destroyed.
  for (HWND handle : {HWND(0), HWND(0x7fffffff), freed}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(SendMessageA(handle, 0x400, 1, 2), 0);
    EXPECT_EQ(DestroyWindow(handle), FALSE);
    EXPECT_EQ(IsWindow(handle), FALSE);
  }
  // The live window got none of the messages sent to the dead handles, so they were not misrouted
  // to it.
  EXPECT_EQ(window.received, 0);
  EXPECT_EQ(SendMessageA(live, 0x401, 0, 0), 0x401);
  EXPECT_EQ(window.received, 1);
}

TEST(Win32, HandlesAreNeverReused) {
  HWND first;
  {
    EchoWindow window;
    first = window.Handle();
  }
  // Created only after the first window is gone, when its number would be free for reuse. A stale
  // handle must not start to reach a newer window.
  EchoWindow next;
  EXPECT_NE(next.Handle(), first);
  EXPECT_EQ(SendMessageA(first, 0x400, 0, 0), 0);
}

TEST(Win32, DestroyWindowReleasesTheHandleOfAControl) {
  EchoWindow window;
  const HWND handle = window.Handle();
  EXPECT_EQ(DestroyWindow(handle), TRUE);
  EXPECT_EQ(IsWindow(handle), FALSE);
  EXPECT_EQ(DestroyWindow(handle), FALSE);
  // Only the handle was destroyed; the C++ object lives on, and asking it again gives a different
  // number.
  EXPECT_NE(window.Handle(), handle);  // made anew on next use
}

TEST(Win32, GlobalMemoryLocksOnlyLiveBlocks) {
  const std::size_t before = platform_testing::LiveGlobalBlocks();
  const HGLOBAL block = GlobalAlloc(GHND, 64);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(GlobalSize(block), 64u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  // GHND includes zero-initialisation, so the first and last of the 64 bytes are checked.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[63], 0);
  // FALSE here means that the lock count has dropped to zero, not that the call failed.
  EXPECT_EQ(GlobalUnlock(block), FALSE);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before + 1);
  EXPECT_EQ(GlobalFree(block), 0u);
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before);

  // The last entry is the block freed just above, so a stale handle must be refused like one that
  // never existed.
  for (HGLOBAL bad : {HGLOBAL(0), HGLOBAL(0x7ffffff0), block}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_EQ(GlobalUnlock(bad), FALSE);
    EXPECT_EQ(GlobalSize(bad), 0u);
    // GlobalFree reports failure by returning the handle it was given. For handle 0 that looks the
    // same as success, so the block count after the loop is checked as well.
    EXPECT_EQ(GlobalFree(bad), bad);
  }
  EXPECT_EQ(platform_testing::LiveGlobalBlocks(), before);
}

// Memory of the application that happens to lie right after a block is not taken for the
// block's end: the platform reads it as memory whose end it cannot see, whatever the allocator
// puts next to what.
TEST(Win32, MemoryRightAfterABlockIsNotTheBlocksEnd) {
  std::vector<HGLOBAL> blocks;
  std::vector<std::unique_ptr<std::uint8_t[]>> others;
  for (std::size_t bytes :
       {std::size_t(16), std::size_t(64), std::size_t(4096), std::size_t(8192)}) {
    for (int i = 0; i < 200; ++i) {
      // Blocks and ordinary arrays of equal size are allocated in turn, 200 pairs for each of four
      // sizes, to make it likely that some array lies directly behind a block.
      blocks.push_back(GlobalAlloc(GMEM_MOVEABLE, bytes));
      others.push_back(std::make_unique<std::uint8_t[]>(bytes));
    }
  }
  for (const auto& other : others) {
    // The largest size_t stands for memory whose end is unknown. This runs while the blocks are
    // still allocated, since their ends are what an array could be mistaken for.
    ASSERT_EQ(GlobalBytesFrom(other.get()), std::numeric_limits<std::size_t>::max());
  }
  for (HGLOBAL block : blocks) {
    auto* start = static_cast<std::uint8_t*>(GlobalLock(block));
    EXPECT_EQ(GlobalBytesFrom(start), GlobalSize(block));
    // One past the last byte still belongs to the block and has 0 bytes left, which differs from
    // the "unknown" answer given for foreign memory.
    EXPECT_EQ(GlobalBytesFrom(start + GlobalSize(block)), 0u);  // its own end
    GlobalUnlock(block);
    GlobalFree(block);
  }
}

TEST(Win32, EmptyBlockStillLocksToAnAddress) {
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
  // A null result would be indistinguishable from a failed lock.
  EXPECT_NE(GlobalLock(block), nullptr);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), 0u);
}

TEST(Win32, SystemMetricsAndBeep) {
  EXPECT_GT(GetSystemMetrics(SM_CYCAPTION), 0);
  EXPECT_GT(GetSystemMetrics(SM_CYDLGFRAME), 0);
  // An index that is not known answers 0.
  EXPECT_EQ(GetSystemMetrics(12345), 0);
  const int before = platform_testing::BeepCount();
  EXPECT_EQ(MessageBeep(MB_OK), TRUE);
  EXPECT_EQ(platform_testing::BeepCount(), before + 1);
}

// Sets or unsets an environment variable while it lives, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before the variable is changed, because setenv or unsetenv may
    // invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // A variable that was set but empty is restored as empty; only one that was absent is unset
    // again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The data folder under the home folder the account names, as the system has it.
std::optional<std::string> AccountDataHome() {
  // Read from the user database, so the answer does not depend on the HOME value a test has set.
  const passwd* entry = getpwuid(getuid());
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
  std::string home = entry->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" becomes empty first, giving "/.local/share" rather than "//.local/share".
  return (home == "/" ? "" : home) + "/.local/share";
}

TEST(DrivePaths, TheDataFolderIsAlwaysAbsoluteWhateverXdgDataHomeAndHomeSay) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string root = scratch.path().toStdString();
  const std::string data = root + "/data";
  const std::string home = root + "/home";
  const std::optional<std::string> account = AccountDataHome();
  enum class Expect { Data, Home, Account };
  struct Case {
    const char* what;
    std::optional<std::string> xdgDataHome;  // nullopt: unset
    std::optional<std::string> home;
    Expect expect;
  };
  const Case cases[] = {
      {"unset: under HOME", std::nullopt, home, Expect::Home},
      {"empty: as if unset", "", home, Expect::Home},
      {"relative name: ignored", "x", home, Expect::Home},
      {"relative with ./: ignored", "./x", home, Expect::Home},
      {"relative with ../: ignored", "../x", home, Expect::Home},
      {"absolute: used", data, home, Expect::Data},
      {"absolute with trailing slashes: used without them", data + "//", home, Expect::Data},
      {"absolute, HOME relative: HOME does not matter", data, "h", Expect::Data},
      {"HOME with a trailing slash", std::nullopt, home + "/", Expect::Home},
      {"HOME empty: the account's home", std::nullopt, "", Expect::Account},
      {"HOME relative: the account's home", std::nullopt, "h", Expect::Account},
      {"HOME unset: the account's home", std::nullopt, std::nullopt, Expect::Account},
      {"both relative: the account's home", "x", "./h", Expect::Account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are restored at the end of each pass, so no case inherits the settings of the
    // one before.
    ScopedVariable xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedVariable homeVariable("HOME", c.home);
    QString why;
    const std::optional<std::string> found = DataHome(&why);
    switch (c.expect) {
      case Expect::Data:
        EXPECT_EQ(found, data);
        break;
      case Expect::Home:
        EXPECT_EQ(found, home + "/.local/share");
        break;
      case Expect::Account:
        // An account with no absolute home folder leaves no folder at all, with a reason.
        EXPECT_EQ(found, account);
        if (!account) {
          EXPECT_FALSE(why.isEmpty());
        }
        break;
    }
    // Must be called while the two variables are still in force. The upper-case letter ends up as
    // the lower-case folder "c", and without a data folder the result is empty.
    const std::string drive = DriveFolder('C');
    if (found) {
      EXPECT_EQ(drive, *found + "/lumipic/drives/c");
    } else {
      EXPECT_TRUE(drive.empty());
    }
  }
}

// A relative XDG_DATA_HOME sends a drive-letter file neither under the working folder nor
// anywhere relative: the name maps, and is told, as an absolute path under HOME.
TEST(DrivePaths, ARelativeXdgDataHomeLeavesTheWorkingFolderAlone) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string work = scratch.path().toStdString() + "/work";
  const std::string home = scratch.path().toStdString() + "/home";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(work)));
  const QString before = QDir::currentPath();
  // The working folder belongs to the whole process, so it is put back at the end, before the
  // temporary folder is removed.
  ASSERT_EQ(chdir(work.c_str()), 0);
  for (const char* relative : {"x", "./x"}) {
    SCOPED_TRACE(relative);
    ScopedVariable xdg("XDG_DATA_HOME", std::string(relative));
    ScopedVariable homeVariable("HOME", home);
    const std::optional<std::string> mapped = MapDrivePath("c:\\x.avi");
    EXPECT_EQ(mapped, home + "/.local/share/lumipic/drives/c/x.avi");
    QString why;
    const std::optional<FileLocation> location = LocateFile("c:\\clips\\x.avi", &why);
    ASSERT_TRUE(location) << why.toStdString();
    EXPECT_EQ(location->path, home + "/.local/share/lumipic/drives/c/clips/x.avi");
    // The test creates only the work folder, so finding "clips" here shows that LocateFile made
    // the missing parent folders.
    EXPECT_TRUE(
        QDir(QString::fromStdString(home + "/.local/share/lumipic/drives/c/clips")).exists());
    // Both "x" and "./x" would resolve to this folder if the relative value were used.
    EXPECT_FALSE(QDir(QString::fromStdString(work + "/x")).exists());
    EXPECT_FALSE(QDir(QString::fromStdString(work + "/lumipic")).exists());
  }
  ASSERT_EQ(chdir(before.toLocal8Bit().constData()), 0);
}

}  // namespace
