// The Qt Designer plugin, loaded as Designer loads it: its widget box entry and icon, the
// properties Designer lists for the control, the control it makes (designed, painting its
// dashed outline, opening no device), and demo/Unit2.ui loading with the control on it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <lumipic/Lumipic.h>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QPluginLoader>
#include <QTest>
#include <QUiLoader>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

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

TEST_F(DesignerPlugin, ShowsItsOwnIconInTheWidgetBox) {
  const QIcon icon = plugin_->icon();
  ASSERT_FALSE(icon.isNull()) << "the widget box would show its generic icon";
  EXPECT_TRUE(icon.availableSizes().contains(QSize(22, 22))) << "the widget box's size";
  EXPECT_TRUE(icon.availableSizes().contains(QSize(44, 44))) << "twice it, for dense screens";
  // A picture, not an empty square: some pixels drawn, the corners clear.
  const QImage image = icon.pixmap(QSize(22, 22)).toImage();
  ASSERT_EQ(image.size(), QSize(22, 22));
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) == 255;
  }
  EXPECT_GT(opaque, 22 * 22 / 4);
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(image.pixel(21, 21)), 0);
}

// The property types Designer's property editor edits; any other type it reports as "not
// supported yet" and cannot set.
bool DesignerEdits(const QMetaProperty& property) {
  if (property.isEnumType() || property.isFlagType()) return true;
  static const std::set<int> editable = {
      QMetaType::Bool,        QMetaType::Int,          QMetaType::UInt,
      QMetaType::LongLong,    QMetaType::ULongLong,    QMetaType::Double,
      QMetaType::QString,     QMetaType::QByteArray,   QMetaType::QStringList,
      QMetaType::QChar,       QMetaType::QColor,       QMetaType::QFont,
      QMetaType::QPixmap,     QMetaType::QIcon,        QMetaType::QCursor,
      QMetaType::QSize,       QMetaType::QSizeF,       QMetaType::QPoint,
      QMetaType::QPointF,     QMetaType::QRect,        QMetaType::QRectF,
      QMetaType::QSizePolicy, QMetaType::QKeySequence, QMetaType::QUrl,
      QMetaType::QDate,       QMetaType::QTime,        QMetaType::QDateTime,
      QMetaType::QLocale,     QMetaType::QPalette};
  return editable.count(property.metaType().id()) > 0;
}

// The properties the control adds to QWidget's that Designer lists in its property editor.
std::vector<QMetaProperty> ListedByDesigner(const QObject* control) {
  std::vector<QMetaProperty> listed;
  const QMetaObject* meta = control->metaObject();
  for (int i = QWidget::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
    if (meta->property(i).isDesignable()) listed.push_back(meta->property(i));
  }
  return listed;
}

TEST_F(DesignerPlugin, ListsOnlyPropertiesDesignerCanEdit) {
  std::unique_ptr<QWidget> control(plugin_->createWidget(nullptr));
  const std::vector<QMetaProperty> listed = ListedByDesigner(control.get());
  ASSERT_FALSE(listed.empty());
  for (const QMetaProperty& property : listed) {
    EXPECT_TRUE(DesignerEdits(property))
        << property.name() << " of type " << property.typeName() << " is listed";
    EXPECT_TRUE(property.isWritable()) << property.name();
  }
  // The frame handler is set in code, and the other names of QWidget's own properties stay
  // with the class for code that uses them, out of Designer's list.
  for (const char* name : {"OnFrame", "Name", "Left", "Top", "Width", "Height", "Cursor", "Hint"}) {
    const int index = control->metaObject()->indexOfProperty(name);
    ASSERT_GE(index, 0) << name << " is still a property";
    EXPECT_FALSE(control->metaObject()->property(index).isDesignable()) << name;
  }
}

// A value of the property's type that differs from the one it holds.
QVariant Another(const QMetaProperty& property, const QVariant& value) {
  if (property.isEnumType()) {
    const QMetaEnum values = property.enumerator();
    for (int i = 0; i < values.keyCount(); ++i) {
      if (values.value(i) != value.toInt()) return values.value(i);
    }
    return {};
  }
  switch (property.metaType().id()) {
    case QMetaType::Bool:
      return !value.toBool();
    case QMetaType::Int:
      return value.toInt() + 7;
    case QMetaType::QString:
      return value.toString() + QStringLiteral("-changed");
    case QMetaType::QCursor:
      return QCursor(value.value<QCursor>().shape() == Qt::WaitCursor ? Qt::IBeamCursor
                                                                      : Qt::WaitCursor);
    default:
      return {};
  }
}

// Designer shows QWidget's properties beside the control's: a listed property of the control
// that writes one of QWidget's (its geometry, cursor, tool tip, name) shows the same setting
// twice.
TEST_F(DesignerPlugin, ListedPropertiesRepeatNoneOfQWidgets) {
  std::unique_ptr<QWidget> control(plugin_->createWidget(nullptr));
  control->setObjectName(QStringLiteral("video"));
  control->setGeometry(4, 148, 160, 120);
  control->setCursor(Qt::CrossCursor);
  control->setToolTip(QStringLiteral("live video"));
  const QMetaObject& widget = QWidget::staticMetaObject;
  auto snapshot = [&] {
    std::vector<QVariant> values;
    for (int i = 0; i < widget.propertyCount(); ++i)
      values.push_back(widget.property(i).read(control.get()));
    return values;
  };
  const std::vector<QVariant> before = snapshot();
  // Values without a comparison (an icon) never equal themselves; the others are compared.
  const std::vector<QVariant> again = snapshot();
  std::vector<bool> compared;
  QStringList comparedNames;
  for (int i = 0; i < widget.propertyCount(); ++i) {
    compared.push_back(again[i] == before[i]);
    if (compared.back()) comparedNames << widget.property(i).name();
  }
  for (const char* name : {"objectName", "geometry", "cursor", "toolTip"}) {
    ASSERT_TRUE(comparedNames.contains(name)) << name;
  }
  for (const QMetaProperty& property : ListedByDesigner(control.get())) {
    const std::vector<QVariant> prior = snapshot();
    const QVariant changed = Another(property, property.read(control.get()));
    ASSERT_TRUE(changed.isValid()) << "no other value known for " << property.name();
    ASSERT_TRUE(property.write(control.get(), changed)) << property.name();
    const std::vector<QVariant> after = snapshot();
    for (int i = 0; i < widget.propertyCount(); ++i) {
      EXPECT_TRUE(!compared[i] || after[i] == prior[i])
          << "writing " << property.name() << " changes QWidget's " << widget.property(i).name();
    }
  }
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
  EXPECT_EQ(video->geometry(), QRect(4, 148, 160, 120));
  EXPECT_TRUE(qobject_cast<TLumipic*>(video)->ComponentState() & csDesigning);
  EXPECT_EQ(videoOpens, opensBefore);
  // The control's own names for what the form sets read the same, and the rest hold the
  // defaults of a control just made.
  EXPECT_EQ(video->property("Name").toString(), "video");
  EXPECT_EQ(video->property("Left").toInt(), 4);
  EXPECT_EQ(video->property("Top").toInt(), 148);
  EXPECT_EQ(video->property("Width").toInt(), 160);
  EXPECT_EQ(video->property("Height").toInt(), 120);
  std::unique_ptr<QWidget> fresh(plugin_->createWidget(nullptr));
  for (const char* name : {"Tag", "Cursor", "Hint", "HelpContext", "OkToCapture", "CaptureAudio",
                           "Depth", "Fps", "ConnectAs"}) {
    const QVariant loaded = video->property(name);
    ASSERT_TRUE(loaded.isValid()) << name;
    EXPECT_TRUE(loaded == fresh->property(name)) << name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  return RUN_ALL_TESTS();
}
