// The Qt Designer plugin, loaded as Designer loads it: the control it makes is designed,
// paints its dashed outline, opens no device, and demo/Unit2.ui loads with the control on it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <lumipic/Lumipic.h>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMetaProperty>
#include <QPluginLoader>
#include <QTest>
#include <QUiLoader>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <cstdarg>
#include <cstring>
#include <memory>

// Every open of a video device node in this process is counted, whoever makes it.
namespace {
int videoOpens = 0;

void Note(const char* path) {
  if (path && std::strncmp(path, "/dev/video", 10) == 0) ++videoOpens;
}

template <class Open>
Open Next(const char* name) {
  return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(arguments, int)) : 0;
  va_end(arguments);
  Note(path);
  static auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(arguments, int)) : 0;
  va_end(arguments);
  Note(path);
  static auto next = Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

namespace {

class DesignerPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_.setFileName(QStringLiteral(LUMIPIC_DESIGNER_PLUGIN_PATH));
    ASSERT_TRUE(loader_.load()) << loader_.errorString().toStdString();
    plugin_ = qobject_cast<QDesignerCustomWidgetInterface*>(loader_.instance());
    ASSERT_NE(plugin_, nullptr) << "the plugin offers no custom widget interface";
  }

  QPluginLoader loader_;
  QDesignerCustomWidgetInterface* plugin_ = nullptr;
};

TEST_F(DesignerPlugin, PutsTheControlInTheWidgetBox) {
  EXPECT_EQ(plugin_->name(), "TLumipic");
  EXPECT_FALSE(plugin_->group().isEmpty());
  EXPECT_EQ(plugin_->includeFile(), "lumipic/Lumipic.h");
  EXPECT_FALSE(plugin_->isContainer());
  EXPECT_TRUE(plugin_->domXml().contains("class=\"TLumipic\""));
  plugin_->initialize(nullptr);
  EXPECT_TRUE(plugin_->isInitialized());
}

TEST_F(DesignerPlugin, MakesADesignedControlThatOpensNoDevice) {
  const int seen = videoOpens;
  EXPECT_EQ(::open("/dev/video-none-here", O_RDONLY), -1);
  ASSERT_EQ(videoOpens, seen + 1) << "opens are counted";
  const int opensBefore = videoOpens;
  QWidget page;
  page.resize(300, 200);
  std::unique_ptr<QWidget> made(plugin_->createWidget(&page));
  auto* control = qobject_cast<TLumipic*>(made.get());
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->ComponentState() & csDesigning);
  page.show();
  QTest::qWait(200);
  EXPECT_FALSE(control->Connected());
  EXPECT_EQ(control->CapWnd(), 0u);
  EXPECT_TRUE(control->findChildren<QWidget*>().isEmpty()) << "no capture window";
  EXPECT_TRUE(control->Drivers().isEmpty()) << "listing the drivers probes the cameras";
  EXPECT_EQ(videoOpens, opensBefore);

  // A control made by the application itself does list them (the test pattern at least).
  TLumipic running;
  EXPECT_FALSE(running.ComponentState() & csDesigning);
  EXPECT_FALSE(running.Drivers().isEmpty());
}

TEST_F(DesignerPlugin, DesignedControlPaintsItsDashedOutline) {
  std::unique_ptr<QWidget> control(plugin_->createWidget(nullptr));
  control->resize(160, 120);
  const QImage image = control->grab().toImage();
  ASSERT_EQ(image.size(), QSize(160, 120));
  const QRgb background = image.pixel(80, 60);
  int drawn = 0;
  int gaps = 0;
  for (int x = 0; x < 160; ++x) (image.pixel(x, 0) == background ? gaps : drawn)++;
  EXPECT_GT(drawn, 20) << "the top edge is drawn";
  EXPECT_GT(gaps, 20) << "with gaps between the dashes";
  int leftDrawn = 0;
  for (int y = 0; y < 120; ++y) leftDrawn += image.pixel(0, y) != background;
  EXPECT_GT(leftDrawn, 10) << "the left edge is drawn";
  for (int y = 10; y < 110; ++y) {
    for (int x = 10; x < 150; ++x) ASSERT_EQ(image.pixel(x, y), background) << x << "," << y;
  }
}

// What the property editor shows and writes: the published properties, by their names.
TEST_F(DesignerPlugin, PublishedPropertiesAreEditable) {
  std::unique_ptr<QWidget> control(plugin_->createWidget(nullptr));
  const QMetaObject* meta = control->metaObject();
  for (const char* name : {"OkToCapture", "CaptureAudio", "Depth", "Fps", "ConnectAs"}) {
    const int index = meta->indexOfProperty(name);
    ASSERT_GE(index, 0) << name;
    EXPECT_TRUE(meta->property(index).isWritable()) << name;
    EXPECT_TRUE(meta->property(index).isDesignable()) << name;
  }
  // The enumerations by name, as the property editor lists and writes them.
  for (const char* name : {"Depth", "ConnectAs"}) {
    EXPECT_TRUE(meta->property(meta->indexOfProperty(name)).isEnumType()) << name;
  }
  EXPECT_TRUE(control->setProperty("ConnectAs", "caNone"));
  EXPECT_EQ(control->property("ConnectAs").toString(), "caNone");
  EXPECT_TRUE(control->setProperty("Depth", "vd16bits"));
  EXPECT_EQ(control->property("Depth").toString(), "vd16bits");
  EXPECT_TRUE(control->setProperty("Fps", 25));
  EXPECT_EQ(control->property("Fps").toInt(), 25);
  EXPECT_TRUE(control->setProperty("OkToCapture", false));
  EXPECT_FALSE(control->property("OkToCapture").toBool());
}

// Designer's form builder, given the plugin, makes the demo's form with the control on it.
TEST_F(DesignerPlugin, DemoFormLoadsWithTheControl) {
  const int opensBefore = videoOpens;
  QUiLoader builder;
  builder.clearPluginPaths();
  builder.addPluginPath(QStringLiteral(LUMIPIC_DESIGNER_PLUGIN_DIR));
  ASSERT_TRUE(builder.availableWidgets().contains("TLumipic"));
  QFile form(QStringLiteral(LUMIPIC_DEMO_FORM));
  ASSERT_TRUE(form.open(QIODevice::ReadOnly));
  std::unique_ptr<QWidget> window(builder.load(&form));
  ASSERT_NE(window, nullptr) << builder.errorString().toStdString();
  auto* video = window->findChild<QWidget*>("video");
  ASSERT_NE(video, nullptr);
  EXPECT_STREQ(video->metaObject()->className(), "TLumipic");
  EXPECT_EQ(video->size(), QSize(160, 120));
  EXPECT_TRUE(qobject_cast<TLumipic*>(video)->ComponentState() & csDesigning);
  EXPECT_EQ(videoOpens, opensBefore);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  return RUN_ALL_TESTS();
}
