// Which thread owns the platform before there is an application, while there is one and after
// it is gone. Its own main: the other tests run inside an application from the start.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/global_memory.h"

namespace {

// A block taken, locked, measured and freed: true when every step was served.
bool BlockRoundTrip() {
  const HGLOBAL block = GlobalAlloc(GHND, 32);
  if (block == 0) return false;
  const bool locked = GlobalLock(block) != nullptr;
  GlobalUnlock(block);
  const bool sized = GlobalSize(block) == 32;
  return GlobalFree(block) == 0 && locked && sized;
}

bool OnWorker() {
  bool served = true;
  std::thread worker([&] { served = BlockRoundTrip(); });
  worker.join();
  return served;
}

TEST(GuiThreadOwner, TheMainThreadBeforeAnApplicationTheApplicationsThreadThenTheMainAgain) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(BlockRoundTrip());
  EXPECT_FALSE(OnWorker());
  {
    int argc = 1;
    char name[] = "gui_thread_no_app_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    EXPECT_TRUE(BlockRoundTrip());
    EXPECT_FALSE(OnWorker());
  }
  EXPECT_TRUE(BlockRoundTrip());
  EXPECT_FALSE(OnWorker());
}

// A block made by the main thread before the application exists stays the main thread's.
TEST(GuiThreadOwner, AWorkerCannotFreeWhatTheMainThreadMadeBeforeTheApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  const HGLOBAL block = GlobalAlloc(GHND, 8);
  ASSERT_NE(block, 0u);
  HGLOBAL answer = 0;
  std::thread worker([&] { answer = GlobalFree(block); });
  worker.join();
  EXPECT_EQ(answer, block);
  EXPECT_EQ(GlobalSize(block), 8u);
  EXPECT_EQ(GlobalFree(block), 0u);
}

// The application's thread owns the platform, wherever it was made: while an application made
// on another thread lives, the main thread is refused, and owns the platform again after it.
TEST(GuiThreadOwner, AnApplicationMadeOnAnotherThreadTakesThePlatformWhileItLives) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  ASSERT_TRUE(BlockRoundTrip());
  std::mutex mutex;
  std::condition_variable changed;
  enum class Step { Start, Made, Checked } step = Step::Start;
  bool servedThere = false;
  // Qt warns of an application made off the main thread, which is what this test does.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  std::thread owner([&] {
    int argc = 1;
    char name[] = "gui_thread_no_app_test";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    servedThere = BlockRoundTrip();
    std::unique_lock lock(mutex);
    step = Step::Made;
    changed.notify_all();
    changed.wait(lock, [&] { return step == Step::Checked; });
    application.reset();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step == Step::Made; });
    EXPECT_FALSE(BlockRoundTrip());
    step = Step::Checked;
    changed.notify_all();
  }
  owner.join();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(servedThere);
  EXPECT_TRUE(BlockRoundTrip());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
