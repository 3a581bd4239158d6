// The device list against the fake camera: what it lists (formats as the camera answers them,
// the test pattern beside), and how it follows nodes that come and go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "control/lumipic_devices.h"
#include "fixtures.h"
#include "platform/testing/fake_camera.h"
#include "platform/vfw/device_list.h"
#include "platform/vfw/driver_registry.h"
#include "platform/vfw/drivers/v4l2_system.h"

namespace {

using Lumipic::CameraDevice;
using Lumipic::CameraFormat;
using Lumipic::CameraList;

constexpr quint32 kYuyv = V4L2_PIX_FMT_YUYV;
constexpr quint32 kMjpg = V4L2_PIX_FMT_MJPEG;

// Longer than the list waits for a burst of events to end.
constexpr int kQuietMs = 300;

// Each test gets a fixture of its own and so a fresh fake. A CameraList made in a test body reads
// the fake while it is being constructed, so what a test sets on the fake beforehand decides the
// first listing. Later changes reach the list through a watch event or refresh().
class DeviceList : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fake goes in before the drivers are reset, so that what they look up from then on is
    // asked of it.
    platform_testing::SetCameraSystem(&fake);
    platform_testing::ResetDrivers();
  }
  void TearDown() override {
    // The system holds a bare pointer to a member of this fixture, so it has to be taken back
    // before the fixture is destroyed.
    platform_testing::SetCameraSystem(nullptr);
    PlatformTest::TearDown();
  }
  FakeCamera fake;
};

TEST_F(DeviceList, ListsTheCameraWithTheFormatsItAnswersThenTheTestPattern) {
  // A format whose frames cannot be shown is left out; the camera's order stays.
  fake.formats = {kMjpg, v4l2_fourcc('Z', 'Z', 'Z', 'Z'), kYuyv};
  fake.sizes = {{640, 480}, {320, 240}};
  // Seconds per frame as a fraction: 1/15 is 15 frames a second, 1001/30000 about 29.97. They are
  // deliberately out of order, since the list is expected to give rates fastest first while codes
  // and sizes keep the camera's order.
  fake.intervals = {{1, 15}, {1, 30}, {1001, 30000}};
  CameraList list;
  const QList<CameraDevice> cameras = list.cameras();
  ASSERT_EQ(cameras.size(), 2);
  const CameraDevice& camera = cameras[0];
  EXPECT_EQ(camera.id().toStdString(), fake.StablePath("/dev/video0"));
  EXPECT_NE(camera.id(), "/dev/video0") << "the stable link, not the node";
  EXPECT_EQ(camera.description(), "Fake Camera");
  EXPECT_EQ(camera.busInfo(), "usb-0000:00:14.0-1.0");
  EXPECT_EQ(camera.driver(), "fakecam");
  EXPECT_EQ(camera.kind(), CameraDevice::Kind::V4l2);
  QList<CameraFormat> expected;
  // Two codes by two sizes by three rates make twelve formats, the rate changing fastest. Index 1
  // is therefore Motion-JPEG 640x480 at 30000/1001, which the checks below rely on.
  for (quint32 pixels : {kMjpg, kYuyv}) {
    for (QSize size : {QSize(640, 480), QSize(320, 240)}) {
      for (double rate : {30.0, 30000.0 / 1001, 15.0}) expected.append({pixels, size, rate});
    }
  }
  EXPECT_EQ(camera.formats(), expected);
  // Doubles are compared exactly here, so a rate rounded to 29.97 on the way would fail.
  EXPECT_EQ(camera.formats()[1].frameRate(), 30000.0 / 1001) << "the rate exactly as listed";
  EXPECT_EQ(camera.formats()[0].pixelFormatName(), "Motion-JPEG");
  EXPECT_TRUE(camera.hasFormat({kYuyv, {320, 240}, 0})) << "a rate of 0 matches any";
  EXPECT_FALSE(camera.hasFormat({kYuyv, {320, 240}, 60}));
  EXPECT_EQ(list.camera(camera.id()), camera);
  EXPECT_TRUE(list.camera("/dev/v4l/by-id/none").isNull());

  const CameraDevice& pattern = cameras[1];
  EXPECT_EQ(pattern.kind(), CameraDevice::Kind::TestPattern);
  EXPECT_EQ(pattern.description(), "Lumipic test pattern");
  EXPECT_FALSE(pattern.id().isEmpty());
  for (const CameraFormat& format :
       {CameraFormat(kYuyv, {640, 480}, 30), CameraFormat(kMjpg, {1920, 1080}, 15),
        CameraFormat(CameraFormat::fourcc("BGR3"), {320, 240}, 60)}) {
    EXPECT_TRUE(pattern.hasFormat(format)) << format.pixelFormatName().toStdString();
  }
}

TEST_F(DeviceList, ACameraThatCannotBeOpenedIsLeftOut) {
  fake.openError = EACCES;
  CameraList list;
  // Unlike a camera without usable formats, one that fails to open has no entry at all, which
  // leaves the pattern at index 0.
  ASSERT_EQ(list.cameras().size(), 1);
  EXPECT_EQ(list.cameras()[0].kind(), CameraDevice::Kind::TestPattern);
}

TEST_F(DeviceList, ACameraWhoseListsNeverEndIsAskedABoundedNumberOfTimes) {
  // The fake goes on answering enumeration requests, so only a limit on the asking side ends the
  // listing. The camera itself stays listed, with no formats.
  fake.endless = true;
  CameraList list;
  ASSERT_EQ(list.cameras().size(), 2);
  EXPECT_TRUE(list.cameras()[0].formats().isEmpty()) << "none of its codes can be shown";
  EXPECT_LT(fake.ioctls, 1000);
}

TEST_F(DeviceList, ANodeComingAndGoingIsToldOnceEach) {
  CameraList list;
  ASSERT_TRUE(list.watching());
  QSignalSpy changed(&list, &CameraList::camerasChanged);
  const QString first = list.cameras()[0].id();

  fake.PlugCamera();  // two nodes: the camera and its metadata node
  // The spy's wait() counts only signals that arrive while it runs, so the list has to tell of the
  // change from the event loop and not from inside PlugCamera().
  ASSERT_TRUE(changed.wait(2000));
  // The metadata node's event belongs to the same burst. Waiting past the quiet time lets a second
  // signal show up before the count is checked.
  QTest::qWait(kQuietMs);
  EXPECT_EQ(changed.count(), 1);
  // Two cameras and the pattern: the metadata node gets no entry.
  ASSERT_EQ(list.cameras().size(), 3);
  EXPECT_EQ(list.cameras()[0].id(), first) << "the camera there before keeps its place";
  EXPECT_EQ(list.cameras()[1].id().toStdString(), fake.StablePath("/dev/video2"));
  // Two of the same kind are told apart by where they are plugged in.
  EXPECT_EQ(list.cameras()[1].description(), "Fake Camera (usb-0000:00:14.0-1.1)");

  // The list looks again after the event but compares the result with what it had, and an equal
  // result is not signalled.
  fake.NodesChanged();  // an event that changes nothing the list shows
  QTest::qWait(kQuietMs);
  EXPECT_EQ(changed.count(), 1);

  fake.UnplugCamera();
  ASSERT_TRUE(changed.wait(2000));
  QTest::qWait(kQuietMs);
  // The spy was not cleared, so this is the total: one for plugging in, one for unplugging.
  EXPECT_EQ(changed.count(), 2);
  ASSERT_EQ(list.cameras().size(), 2);
  EXPECT_EQ(list.cameras()[0].id(), first);
  EXPECT_TRUE(list.camera(QString::fromStdString(fake.StablePath("/dev/video2"))).isNull());
}

// The slot destroys the sender during its own signal, so the list may not touch any of its members
// once it has emitted camerasChanged. The list is a raw pointer because the slot does the
// deleting.
TEST_F(DeviceList, ASlotMayDeleteTheListAndTheWatchEndsWithIt) {
  auto* list = new CameraList;
  EXPECT_EQ(fake.LiveWatches(), 1u);
  // With the list as context object too, the connection ends together with it.
  QObject::connect(list, &CameraList::camerasChanged, list, [list] { delete list; });
  QSignalSpy destroyed(list, &QObject::destroyed);
  fake.PlugCamera();
  ASSERT_TRUE(destroyed.wait(2000));
  EXPECT_EQ(fake.LiveWatches(), 0u);
  fake.UnplugCamera();  // reaches nothing
  // Gives a callback left behind by the watch the time to run into the deleted list.
  QTest::qWait(kQuietMs);
}

TEST_F(DeviceList, WithoutDeviceEventsTheListChangesAtRefresh) {
  // Has to be set before the list is made, as the list asks for its watch on construction.
  fake.watchable = false;
  CameraList list;
  EXPECT_FALSE(list.watching());
  QSignalSpy changed(&list, &CameraList::camerasChanged);
  fake.PlugCamera();
  QTest::qWait(kQuietMs);
  EXPECT_EQ(changed.count(), 0);
  // cameras() answers from the last listing and does not look at the nodes: the plugged camera is
  // there, but the count is still the old camera and the pattern.
  EXPECT_EQ(list.cameras().size(), 2);
  list.refresh();
  // refresh() emits before it returns, so no event loop has to run here.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(list.cameras().size(), 3);
  list.refresh();
  EXPECT_EQ(changed.count(), 1) << "nothing changed since";
}

TEST_F(DeviceList, CallsFromAnotherThreadAreRefused) {
  CameraList list;
  const QString id = list.cameras()[0].id();
  // Both start at values the refusal cannot give, so the checks pass only if the thread really
  // wrote its answers. The join comes before they are read, which makes plain variables enough.
  int listed = -1;
  bool found = true;
  std::thread([&] {
    listed = int(list.cameras().size());
    found = !list.camera(id).isNull();
  }).join();
  EXPECT_EQ(listed, 0);
  EXPECT_FALSE(found);
  // The refused calls leave the list as it was for its own thread.
  EXPECT_EQ(list.cameras().size(), 2);
}

TEST(StableNodePath, TheFirstLinkToTheNodeInTheFoldersOrder) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string base = root.path().toStdString();
  const std::string node = base + "/video0", other = base + "/video2";
  // Plain files stand in for device nodes, since only paths and links matter to the lookup.
  for (const std::string& path : {node, other}) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  const std::string byId = base + "/by-id", byPath = base + "/by-path";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(byId)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(byPath)));
  // Link targets are relative to the folder holding the link, so ../video2 in by-id means video2
  // in the temporary root.
  ASSERT_EQ(symlink("../video2", (byId + "/usb-Other-video-index0").c_str()), 0);
  ASSERT_EQ(symlink("../video0", (byId + "/usb-Cam-video-index0").c_str()), 0);
  ASSERT_EQ(symlink("../video0", (byPath + "/pci-0000-usb-0-1-video-index0").c_str()), 0);
  // A dangling link has to be passed over. By name it comes before usb-Cam, so a search in name
  // order meets it first and must carry on.
  ASSERT_EQ(symlink("../missing", (byId + "/usb-Broken-video-index0").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> folders;
    std::string expected;
  };
  // The first two cases ask for the same node with the folders swapped, so only their order
  // decides. The last two show the fallback: the given path comes back unchanged, whether or not
  // it exists.
  for (const Case& c : {
           Case{"by-id first", node, {byId, byPath}, byId + "/usb-Cam-video-index0"},
           Case{"the folders' order",
                node,
                {byPath, byId},
                byPath + "/pci-0000-usb-0-1-video-index0"},
           Case{
               "only a link to this node", other, {byPath, byId}, byId + "/usb-Other-video-index0"},
           Case{"no link: the node", node, {base + "/none"}, node},
           Case{"no node: the path", base + "/video9", {byId}, base + "/video9"},
       }) {
    EXPECT_EQ(StableNodePath(c.path, c.folders), c.expected) << c.what;
  }
}

}  // namespace

namespace {

// The session's cameras, each reading the device node it names (or none), with formats that
// say whose they are.
std::vector<SessionCamera> SessionOffering(
    const std::vector<std::pair<std::string, std::string>>& cameras, int* formatReads) {
  std::vector<SessionCamera> offered;
  for (const auto& [name, path] : cameras) {
    offered.push_back({DriverEntry{name, "session", {}}, "session:" + name, path,
                       "pipewire:" + name, "", "pipewire", [formatReads] {
                         // Counts when formats are read, not when the camera is offered. The
                         // counter is held by pointer and has to outlive the offered cameras.
                         ++*formatReads;
                         return std::vector<DeviceFormat>{{kYuyv, 160, 120, 1, 5}};
                       }});
  }
  return offered;
}

// A camera offered both through its device node and through the session is listed once,
// through the session and in the node's place, in the same order the driver list has.
TEST(DeviceListWithSession, ListsTheSessionsCamerasAsTheDriverListDoes) {
  FakeCamera fake;
  fake.cameraCount = 2;  // /dev/video0 and /dev/video2
  const std::string node0 = fake.StablePath("/dev/video0");
  const std::string node2 = fake.StablePath("/dev/video2");
  struct Case {
    std::vector<std::pair<std::string, std::string>> session;
    std::vector<std::string> ids;  // then the test pattern
  };
  // In the second case "shared" reads /dev/video2 and takes that node's place, while "virtual"
  // reads no node and goes to the end. The third offers them the other way round, yet "shared"
  // still lands in the place of /dev/video0. In the last, two nodes and eight session cameras make
  // ten, so s8 is dropped.
  const Case cases[] = {
      {{}, {node0, node2}},
      {{{"shared", "/dev/video2"}, {"virtual", ""}},
       {node0, "pipewire:shared", "pipewire:virtual"}},
      {{{"virtual", ""}, {"shared", "/dev/video0"}},
       {"pipewire:shared", node2, "pipewire:virtual"}},
      // Nine cameras at most before the test pattern.
      {{{"s1", ""},
        {"s2", ""},
        {"s3", ""},
        {"s4", ""},
        {"s5", ""},
        {"s6", ""},
        {"s7", ""},
        {"s8", ""}},
       {node0, node2, "pipewire:s1", "pipewire:s2", "pipewire:s3", "pipewire:s4", "pipewire:s5",
        "pipewire:s6", "pipewire:s7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    int reads = 0;
    const std::vector<DeviceDescription> devices =
        ListDevices(fake, SessionOffering(c.session, &reads));
    std::vector<std::string> ids;
    for (const DeviceDescription& device : devices) ids.push_back(device.id);
    std::vector<std::string> expected = c.ids;
    expected.push_back(kTestPatternId);
    EXPECT_EQ(ids, expected);
    // The driver list names the same cameras in the same places.
    int unused = 0;
    // The registry gets a counter of its own, so that its reads do not add to those of
    // ListDevices() checked below.
    DriverRegistry registry(fake, [&] { return SessionOffering(c.session, &unused); });
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const DriverEntry* entry = i == 0 ? registry.Describe(0) : registry.Find(UINT(i));
      ASSERT_NE(entry, nullptr) << i;
      EXPECT_EQ(entry->name, devices[i].description) << i;
      // An id has to lead back to the same position, so a camera found in one list can be opened
      // through the other.
      EXPECT_EQ(registry.IndexOf(devices[i].id), std::optional<UINT>(UINT(i)));
    }
    int session = 0;
    for (const DeviceDescription& device : devices) {
      if (device.kind != DeviceKind::PipeWire) continue;
      ++session;
      EXPECT_EQ(device.driver, "pipewire");
      EXPECT_EQ(device.formats, (std::vector<DeviceFormat>{{kYuyv, 160, 120, 1, 5}}));
    }
    // Formats are asked of the cameras listed only.
    EXPECT_EQ(reads, session);
  }
}

}  // namespace
