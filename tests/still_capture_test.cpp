// Still pictures: the frame the control handed to its frame signal last, saved as PNG or JPEG
// by the file's extension and read back by Qt's own readers; refusals and failed writes say
// why and leave no file, not even part of one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "control/Lumipic.h"
#include "control/lumipic_still_capture.h"
#include "file_size_limit.h"
#include "fixtures.h"
#include "platform/win32/drive_paths.h"

namespace {

// The mean difference per channel between two pictures of one size; -1 when the sizes differ.
double MeanDifference(const QImage& a, const QImage& b) {
  // A negative result cannot be mistaken for a difference, so the caller checks for at least 0 as
  // well as for the upper bound.
  if (a.size() != b.size()) return -1;
  // Both pictures are brought to 32 bits per pixel, because the loop reads the rows as QRgb and
  // the readers may return another layout.
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double total = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int column = 0; column < x.width(); ++column) {
      total += std::abs(qRed(p[column]) - qRed(q[column])) +
               std::abs(qGreen(p[column]) - qGreen(q[column])) +
               std::abs(qBlue(p[column]) - qBlue(q[column]));
    }
  }
  // The sum covers three channels per pixel. At 320x240 the divisor is 230400, so pictures that
  // differ by 3 in red alone, at every pixel, give 1.
  return total / (3.0 * x.width() * x.height());
}

// A control connected to the test pattern at 320x240, with a still capture watching it. SetUp
// returns only after the first frame has arrived, so each test starts with a picture to save.
class StillCapture : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    control.setFps(30);
    control.resize(320, 240);
    // Keeps the latest picture from the signal itself, as the reference that saved files are
    // compared with.
    QObject::connect(&control, &TLumipic::frameCaptured,
                     [this](const QImage& image, qint64) { signalled = image; });
    control.Connect(0);
    ASSERT_TRUE(control.Connected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return still.isReadyForCapture(); }, 5000));
  }

  // Hidden files are listed too, so a leftover temporary file with a leading dot would be noticed.
  // Folders are not listed.
  QStringList Files() const { return QDir(data.path()).entryList(QDir::Files | QDir::Hidden); }

  TLumipic control;
  // Declared after the control, so it is destroyed before the control it watches.
  TLumipicStillCapture still{&control};
  QImage signalled;
};

TEST_F(StillCapture, SavedPictureIsTheFrameSignalsPicture) {
  struct Case {
    const char* name;
    const char* format;  // as Qt's reader names it
    int quality;
    double tolerance;  // mean difference per channel
  };
  // PNG is lossless, so its tolerance is 0 whatever the quality. JPEG may differ by 3 on average
  // at quality 95, and by 6 when -1 leaves the quality to the default. The upper-case names check
  // that the extension's case does not matter.
  for (const Case& c : {Case{"still.png", "png", -1, 0}, Case{"STILL.PNG", "png", 10, 0},
                        Case{"still.jpg", "jpeg", 95, 3}, Case{"still.JPEG", "jpeg", -1, 6}}) {
    SCOPED_TRACE(c.name);
    QSignalSpy saved(&still, &TLumipicStillCapture::imageSaved);
    const QString file = data.filePath(c.name);
    // Copied before saving. No event loop runs between here and saveToFile, so no new frame can
    // slip in; later frames replace signalled during the wait but not this copy.
    const QImage expected = signalled;
    EXPECT_EQ(still.lastFrame(), expected);
    ASSERT_TRUE(still.saveToFile(file, c.quality));
    ASSERT_TRUE(saved.wait(5000));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0][0].toString(), file);
    QImageReader reader(file);
    EXPECT_EQ(reader.format(), c.format);
    const QImage read = reader.read();
    ASSERT_FALSE(read.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(read.size(), QSize(320, 240));
    const double difference = MeanDifference(read, expected);
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, c.tolerance);
  }
  // Only the finished files are there: no temporary name is left behind.
  EXPECT_EQ(Files().size(), 4);
}

TEST_F(StillCapture, JpegQualityIsHonoured) {
  // Keep one frame for both, so only the quality differs.
  QObject::disconnect(&control, nullptr, &still, nullptr);
  QSignalSpy saved(&still, &TLumipicStillCapture::imageSaved);
  // Both saves are requested before the event loop runs again, so they are pending together and
  // the order of the signals shows the order of writing.
  ASSERT_TRUE(still.saveToFile(data.filePath("low.jpg"), 5));
  ASSERT_TRUE(still.saveToFile(data.filePath("high.jpg"), 100));
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.size() == 2; }, 5000));
  // Written in the order asked.
  EXPECT_EQ(saved[0][0].toString(), data.filePath("low.jpg"));
  // The same frame at quality 5 must take less than half the space it takes at quality 100.
  EXPECT_LT(QFile(data.filePath("low.jpg")).size() * 2, QFile(data.filePath("high.jpg")).size());
}

TEST_F(StillCapture, DriveLetterNamesLandInTheirDrivesFolder) {
  QSignalSpy saved(&still, &TLumipicStillCapture::imageSaved);
  ASSERT_TRUE(still.saveToFile("c:\\stills\\frame.png"));
  ASSERT_TRUE(saved.wait(5000));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(DriveFolder('c')) + "/stills/frame.png"));
}

TEST_F(StillCapture, RefusedOrFailedSavesSayWhyAndLeaveNoFile) {
  // A finished picture from earlier, with known contents. Failed saves must neither replace it nor
  // add another file beside it.
  QFile kept(data.filePath("kept.png"));
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
  kept.write("the picture before");
  kept.close();
  struct Case {
    const char* name;
    QString file;
    int quality;
    bool atOnce;  // refused by the request itself, not by the writing
  };
  // The first five are refused on the name or the quality alone, so saveToFile returns false. The
  // last two look valid and fail only when the file is written.
  const Case cases[] = {
      {"no picture format", data.filePath("still.bmp"), -1, true},
      {"no extension", data.filePath("still"), -1, true},
      {"quality past 100", data.filePath("still.jpg"), 101, true},
      {"quality below -1", data.filePath("still.jpg"), -2, true},
      {"leaving the drive's folder", "c:\\..\\still.png", -1, true},
      {"missing folder", data.filePath("missing/still.png"), -1, false},
      {"a folder's name", data.path() + "/.png", -1, false},
  };
  // Makes the last case's target an existing folder, which a file cannot replace. Files does not
  // list it, so the expected list stays kept.png alone.
  QDir(data.path()).mkdir(".png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    QSignalSpy saved(&still, &TLumipicStillCapture::imageSaved);
    EXPECT_EQ(still.saveToFile(c.file, c.quality), !c.atOnce);
    // A refusal at once has already emitted its error inside saveToFile. Waiting then would be for
    // a second error and would run into the timeout.
    if (!c.atOnce) {
      EXPECT_TRUE(errors.wait(5000));
    }
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::FileCannotBeCreated);
    EXPECT_FALSE(errors[0][1].toString().isEmpty());
    EXPECT_TRUE(saved.isEmpty());
    EXPECT_EQ(Files(), QStringList{"kept.png"});
  }
  // The disk fills up while the picture is written: the file there before stays as it was.
  {
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    // A 320x240 PNG does not fit into 64 bytes, so the file can be created but not completed. That
    // is why WriteFailed is expected here and not FileCannotBeCreated.
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.Set());
    EXPECT_TRUE(still.saveToFile(data.filePath("kept.png")));
    EXPECT_TRUE(errors.wait(5000));
    limit.Lift();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::WriteFailed);
  }
  EXPECT_EQ(Files(), QStringList{"kept.png"});
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "the picture before");
}

TEST_F(StillCapture, NothingToSaveBeforeTheFirstFrameOrWithoutAControl) {
  // Never connected, so it has no frame to offer. The request is refused and the reason is told
  // through this control's errorOccurred.
  TLumipic idle;
  TLumipicStillCapture early(&idle);
  QSignalSpy errors(&idle, &TLumipic::errorOccurred);
  EXPECT_FALSE(early.isReadyForCapture());
  EXPECT_FALSE(early.saveToFile(data.filePath("early.png")));
  EXPECT_EQ(errors.size(), 1);
  TLumipicStillCapture alone;
  EXPECT_FALSE(alone.saveToFile(data.filePath("alone.png")));
  // Moved to another control, the frame of the one before is forgotten.
  QSignalSpy ready(&still, &TLumipicStillCapture::readyForCaptureChanged);
  // The fixture's capture held a frame until now, so readiness must drop from true to false, and
  // the signal must say so exactly once.
  still.setControl(&idle);
  EXPECT_FALSE(still.isReadyForCapture());
  ASSERT_EQ(ready.size(), 1);
  EXPECT_FALSE(ready[0][0].toBool());
  EXPECT_TRUE(Files().isEmpty());
}

TEST_F(StillCapture, ControlThatGoesTakesItsFrameWithIt) {
  auto* going = new TLumipic;
  going->setConnectAs(caNone);
  TLumipicStillCapture watching(going);
  // Opens driver 0 for a second control while the fixture's own stays connected to it.
  going->Connect(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return watching.isReadyForCapture(); }, 5000));
  QSignalSpy moved(&watching, &TLumipicStillCapture::controlChanged);
  QSignalSpy ready(&watching, &TLumipicStillCapture::readyForCaptureChanged);
  // The capture outlives its control here. It must drop both the pointer and the frame during this
  // delete, since the checks below run without an event loop.
  delete going;
  EXPECT_EQ(watching.control(), nullptr);
  EXPECT_FALSE(watching.isReadyForCapture());
  EXPECT_EQ(moved.size(), 1);
  EXPECT_EQ(ready.size(), 1);
  EXPECT_FALSE(watching.saveToFile(data.filePath("gone.png")));
  EXPECT_TRUE(Files().isEmpty());
}

TEST_F(StillCapture, DeletedFromItsOwnSignalOrWhileWritingIsSafe) {
  auto* owned = new TLumipicStillCapture(&control);
  ASSERT_TRUE(QTest::qWaitFor([&] { return owned->isReadyForCapture(); }, 5000));
  QPointer<TLumipicStillCapture> alive(owned);
  // Deletes the sender while its own signal is being emitted; the QPointer shows when that has
  // happened.
  QObject::connect(owned, &TLumipicStillCapture::imageSaved, [owned] { delete owned; });
  EXPECT_TRUE(owned->saveToFile(data.filePath("deleted.png")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 5000));
  EXPECT_TRUE(QFile::exists(data.filePath("deleted.png")));
  // Deleted while pictures are being written: they are written all the same, and told to nobody.
  auto* leaving = new TLumipicStillCapture(&control);
  ASSERT_TRUE(QTest::qWaitFor([&] { return leaving->isReadyForCapture(); }, 5000));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(leaving->saveToFile(data.filePath(QString("leaving-%1.png").arg(i))));
  // The files are checked straight after this with no event loop in between, so the destructor
  // itself must see the pending pictures written.
  delete leaving;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(QFile::exists(data.filePath(QString("leaving-%1.png").arg(i)))) << i;
  // Lets events still posted for the deleted capture arrive, so that one reaching it would show
  // within this test.
  QTest::qWait(20);
}

}  // namespace
