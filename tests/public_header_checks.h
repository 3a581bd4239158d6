// What an application does with the installed headers alone, linked to the shared library
// alone: included by public_header_*_test.cpp after the headers in the order each one tests.
// Nothing here may be spelt with an X11 macro's name (None, Bool, Status, True, False ...).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <cstring>

// The platform's names are not in the application's global scope: an application may use them
// for its own things.
struct HWND {
  int mine;
};
struct BITMAPINFOHEADER {
  int mine;
};
using DWORD = double;
static int GlobalLock = 0;

namespace {

namespace lp = lumipic::platform;

int TestPatternIndex(const TLumipic& control) {
  for (int index = 0; index < control.Drivers().size(); ++index) {
    if (control.Drivers()[index].contains("test pattern")) return index;
  }
  return -1;
}

TEST(PublicHeader, ConstantsAreValuesNotMacros) {
  static_assert(lp::TRUE == 1 && lp::FALSE == 0);
  static_assert(sizeof(lp::BITMAPINFOHEADER) == 40 && sizeof(::BITMAPINFOHEADER) == sizeof(int));
  static_assert(std::is_same_v<lp::DWORD, std::uint32_t> && std::is_same_v<::DWORD, double>);
  EXPECT_EQ(GlobalLock, 0);
  EXPECT_EQ(static_cast<int>(TLumipic::ErrorCode::NoError), 0);
}

// Frames reach an application through OnFrame, and the block they come in is read with the
// platform's calls from namespace lumipic::platform.
TEST(PublicHeader, AnApplicationGetsFramesFromTheSharedLibrary) {
  TLumipic control;
  control.resize(160, 120);
  control.setConnectAs(caNone);
  const int index = TestPatternIndex(control);
  ASSERT_GE(index, 0) << "the test pattern is always installed";
  int frames = 0;
  int width = 0;
  control.setOnFrame(TOnFrameEvent(nullptr, [&](TObject*, std::int32_t h, lp::PVideoHdr header) {
    ASSERT_NE(header, nullptr);
    const auto block = static_cast<lp::HGLOBAL>(h);
    const void* bits = lp::GlobalLock(block);
    ASSERT_NE(bits, nullptr);
    lp::BITMAPINFOHEADER info;
    std::memcpy(&info, bits, sizeof info);
    width = info.biWidth;
    lp::GlobalUnlock(block);
    ++frames;
  }));
  control.Connect(index);
  ASSERT_TRUE(control.Connected());
  EXPECT_TRUE(lp::IsWindow(control.CapWnd()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return frames >= 2; }, 5000));
  EXPECT_EQ(width, 160);
  control.Disconnect();
  EXPECT_FALSE(control.Connected());
}

TEST(PublicHeader, AnApplicationRecordsAndSavesStillsThroughTheSharedLibrary) {
  TLumipic control;
  control.setConnectAs(caNone);
  TLumipicRecorder recorder(&control);
  TLumipicStillCapture still(&control);
  const int index = TestPatternIndex(control);
  ASSERT_GE(index, 0);
  control.Connect(index);
  ASSERT_TRUE(QTest::qWaitFor([&] { return still.isReadyForCapture(); }, 5000));
  const QString folder = QDir::tempPath() + "/lumipic-public-header-" +
                         QString::number(QCoreApplication::applicationPid());
  ASSERT_TRUE(QDir().mkpath(folder));
  QSignalSpy saved(&still, &TLumipicStillCapture::imageSaved);
  EXPECT_TRUE(still.saveToFile(folder + "/still.png"));
  EXPECT_TRUE(saved.wait(5000));
  ASSERT_TRUE(recorder.record(folder + "/clip.avi"));
  EXPECT_EQ(recorder.recorderState(), TLumipicRecorder::RecordingState);
  EXPECT_TRUE(QTest::qWaitFor([&] { return recorder.frameCount() >= 2; }, 5000));
  recorder.stop();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return recorder.recorderState() == TLumipicRecorder::StoppedState; }, 5000));
  control.Disconnect();
  QDir(folder).removeRecursively();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  return RUN_ALL_TESTS();
}
