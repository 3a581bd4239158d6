// The QML module's DeviceModel against the fake camera: its rows and roles, and how it follows
// devices coming, going and changing, row by row rather than by resetting.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "fixtures.h"
#include "platform/testing/fake_camera.h"
#include "platform/vfw/drivers/v4l2_system.h"
#include "qml/device_model.h"

namespace {

using Lumipic::DeviceModel;

// Longer than the list waits for a burst of events to end.
constexpr int kQuietMs = 300;

// Puts a FakeCamera behind the platform's camera calls and logs the model's row signals as short
// strings, in the order they come. A test can then compare the whole sequence with one vector, so
// an extra signal fails it as surely as a missing one.
class QmlDeviceModel : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fake goes in before a test builds its DeviceModel, so the model's first listing already
    // comes from it.
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
  }
  void TearDown() override {
    // `fake` is a member and outlives TearDown(), so the pointer to it is withdrawn while it still
    // exists.
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  // roleNames() maps role numbers to names, so key() searches it backwards. A name the model lacks
  // gives key 0, which is Qt::DisplayRole, not an error.
  QVariant Data(const DeviceModel& model, int row, const char* role) {
    return model.data(model.index(row), model.roleNames().key(role));
  }
  // Each of the model's change signals, by name, as told.
  void Watch(DeviceModel& model) {
    // Both signals carry a parent and an inclusive first and last row, so one loop serves them: a
    // single row put in at 1 is told as "inserted 1-1".
    for (const auto& [signal, name] : {std::pair{&QAbstractItemModel::rowsInserted, "inserted"},
                                       {&QAbstractItemModel::rowsRemoved, "removed"}}) {
      QObject::connect(
          &model, signal, &model,
          [this, name = std::string(name)](const QModelIndex&, int first, int last) {
            told.push_back(name + " " + std::to_string(first) + "-" + std::to_string(last));
          });
    }
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged, &model,
        [this](const QModelIndex& from, const QModelIndex& to) {
          told.push_back("changed " + std::to_string(from.row()) + "-" + std::to_string(to.row()));
        });
    // Moves and resets are logged without rows because no test expects them; their mere presence
    // breaks the comparison.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, &model,
                     [this] { told.push_back("moved"); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model,
                     [this] { told.push_back("reset"); });
  }
  FakeCamera fake;
  std::vector<std::string> told;
};

TEST_F(QmlDeviceModel, ListsTheCameraAndTheTestPatternWithTheirIdsAndFormats) {
  // Two pixel formats, one size and one interval make exactly two entries in `formats`.
  fake.formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
  fake.sizes = {{640, 480}};
  // An interval is seconds per frame, so 1/30 is read back below as a frame rate of 30.
  fake.intervals = {{1, 30}};
  DeviceModel model;
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(Data(model, 0, "id").toString().toStdString(), fake.StablePath("/dev/video0"));
  EXPECT_EQ(Data(model, 0, "description").toString(), "Fake Camera");
  EXPECT_EQ(Data(model, 0, "kind").toString(), "V4l2");
  EXPECT_EQ(Data(model, 0, "busInfo").toString(), "usb-0000:00:14.0-1.0");
  EXPECT_EQ(Data(model, 0, "driver").toString(), "fakecam");
  const QVariantList formats = Data(model, 0, "formats").toList();
  ASSERT_EQ(formats.size(), 2);
  const QVariantMap mjpg = formats[0].toMap();
  EXPECT_EQ(mjpg.value("pixelFormat").toString(), "MJPG");
  EXPECT_EQ(mjpg.value("pixelFormatName").toString(), "Motion-JPEG");
  EXPECT_EQ(mjpg.value("width").toInt(), 640);
  EXPECT_EQ(mjpg.value("height").toInt(), 480);
  EXPECT_DOUBLE_EQ(mjpg.value("frameRate").toDouble(), 30);
  EXPECT_EQ(formats[1].toMap().value("pixelFormat").toString(), "YUYV");

  EXPECT_EQ(Data(model, 1, "kind").toString(), "TestPattern");
  EXPECT_FALSE(Data(model, 1, "formats").toList().isEmpty());
  EXPECT_EQ(model.find("TEST PATTERN"), Data(model, 1, "id").toString()) << "case ignored";
  // A part of the description is enough for find(), which answers with the device's id rather than
  // its row.
  EXPECT_EQ(model.find("fake"), Data(model, 0, "id").toString());
  EXPECT_EQ(model.find("no such device"), QString());
  EXPECT_EQ(Data(model, 2, "id"), QVariant()) << "past the last row";
}

TEST_F(QmlDeviceModel, FollowsACameraComingChangingAndGoingRowByRow) {
  DeviceModel model;
  ASSERT_EQ(model.rowCount(), 2);
  const QString first = Data(model, 0, "id").toString();
  // Watching starts after construction, so the rows of the first listing are not in `told`.
  Watch(model);
  QSignalSpy count(&model, &DeviceModel::countChanged);

  fake.PlugCamera();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 3; }, 2000));
  // The row count shows only that the insertion happened; waiting on lets any late or repeated
  // signal of the same burst reach `told` before it is compared.
  QTest::qWait(kQuietMs);
  // The camera there before keeps its row; it is now told apart by where it is plugged in.
  EXPECT_EQ(told, (std::vector<std::string>{"changed 0-0", "inserted 1-1"}));
  EXPECT_EQ(Data(model, 0, "id").toString(), first);
  EXPECT_EQ(Data(model, 0, "description").toString(), "Fake Camera (usb-0000:00:14.0-1.0)");
  EXPECT_EQ(Data(model, 1, "id").toString().toStdString(), fake.StablePath("/dev/video2"));
  EXPECT_EQ(Data(model, 1, "description").toString(), "Fake Camera (usb-0000:00:14.0-1.1)");
  EXPECT_EQ(count.count(), 1);

  // Both cameras now offer one format less: their rows change in place.
  told.clear();
  fake.formats = {V4L2_PIX_FMT_YUYV};
  fake.NodesChanged();
  // No row comes or goes here, so the wait is for the first signal rather than for a row count.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 2000));
  QTest::qWait(kQuietMs);
  EXPECT_EQ(told, (std::vector<std::string>{"changed 0-0", "changed 1-1"}));
  for (int row : {0, 1}) {
    for (const QVariant& format : Data(model, row, "formats").toList())
      EXPECT_EQ(format.toMap().value("pixelFormat").toString(), "YUYV");
  }

  told.clear();
  fake.UnplugCamera();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 2; }, 2000));
  QTest::qWait(kQuietMs);
  // With one camera left its description needs no bus suffix, so row 0 changes again after the
  // removal.
  EXPECT_EQ(told, (std::vector<std::string>{"removed 1-1", "changed 0-0"}));
  EXPECT_EQ(Data(model, 0, "description").toString(), "Fake Camera");
  EXPECT_EQ(Data(model, 0, "id").toString(), first);
  EXPECT_EQ(Data(model, 1, "kind").toString(), "TestPattern");
  // The spy is never cleared: one for the plugging, none for the formats, one for the unplugging.
  EXPECT_EQ(count.count(), 2);
}

TEST_F(QmlDeviceModel, WithoutDeviceEventsRefreshBringsTheRowsUpToDate) {
  fake.watchable = false;
  DeviceModel model;
  Watch(model);
  fake.PlugCamera();
  QTest::qWait(kQuietMs);
  EXPECT_EQ(model.rowCount(), 2);
  // The rows are checked straight after refresh(), with no event loop between, so it must finish
  // its work before returning.
  model.refresh();
  EXPECT_EQ(model.rowCount(), 3);
  EXPECT_EQ(told, (std::vector<std::string>{"changed 0-0", "inserted 1-1"}));
}

}  // namespace
