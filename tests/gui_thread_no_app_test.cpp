// Which thread owns the platform before there is an application, while there is one and after
// it is gone. Its own main: the other tests run inside an application from the start.
#include <gtest/gtest.h>

#include <QCoreApplication>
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
