/*
 * Checks TLumipic without connecting it: its defaults, what its Qt meta-object publishes, which
 * values count as worth storing, and what it paints in design mode. The driver list and the
 * version text come from platform_testing, which each such test sets up before it asks the
 * control. Every test builds its own control, so no property value carries over from one test to
 * the next.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QMetaProperty>
#include <QWidget>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/streaming.h"

namespace {

using LumipicModel = PlatformTest;

TEST_F(LumipicModel, FreshControlHasItsDefaults) {
  TLumipic control;
  EXPECT_EQ(control.Width(), 160);
  EXPECT_EQ(control.Height(), 120);
  EXPECT_EQ(control.Depth(), vd24bits);
  EXPECT_EQ(control.Fps(), 15);
  EXPECT_EQ(control.ConnectAs(), caPreview);
  EXPECT_TRUE(control.OkToCapture());
  EXPECT_TRUE(control.CaptureAudio());
  EXPECT_FALSE(control.OnFrame().Assigned());
  EXPECT_FALSE(control.Connected());
  EXPECT_EQ(control.CapWnd(), 0u);
}

TEST_F(LumipicModel, PublishedPropertiesInOrderAfterTheBaseNine) {
  const QMetaObject& meta = TLumipic::staticMetaObject;
  QStringList names;
  // Property indices run on from the base classes, so starting at QWidget's count leaves out
  // everything Qt itself declares and keeps what is declared below it.
  for (int i = QWidget::staticMetaObject.propertyCount(); i < meta.propertyCount(); ++i) {
    // FpsInUse sits in the same index range; only the stored test keeps it out of the expected
    // list.
    if (meta.property(i).isStored()) names << meta.property(i).name();
  }
  // What the control only tells is neither published nor written to forms.
  const QMetaProperty inUse = meta.property(meta.indexOfProperty("FpsInUse"));
  EXPECT_TRUE(inUse.isValid() && inUse.isReadable() && inUse.hasNotifySignal());
  EXPECT_FALSE(inUse.isWritable() || inUse.isStored() || inUse.isDesignable());
  EXPECT_EQ(names, QStringList({"Name", "Tag", "Left", "Top", "Width", "Height", "Cursor", "Hint",
                                "HelpContext", "OkToCapture", "CaptureAudio", "Depth", "Fps",
                                "ConnectAs", "OnFrame"}));
  for (const char* own : {"OkToCapture", "CaptureAudio", "Depth", "Fps", "ConnectAs", "OnFrame"}) {
    EXPECT_TRUE(meta.property(meta.indexOfProperty(own)).isResettable()) << own;
  }
}

TEST_F(LumipicModel, OnlyValuesThatDifferFromTheDefaultAreStored) {
  TLumipic control;
  const QStringList own = {"OkToCapture", "CaptureAudio", "Depth", "Fps", "ConnectAs", "OnFrame"};
  for (const QString& name : own) {
    EXPECT_FALSE(IsPropertyStored(&control, name.toLatin1())) << name.toStdString();
  }
  control.setOkToCapture(false);
  control.setCaptureAudio(false);
  control.setDepth(vd8bits);
  control.setFps(30);
  control.setConnectAs(caNone);
  // An empty handler without a receiver is enough: what counts is that the event is assigned,
  // which the default is not.
  control.setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
  for (const QString& name : own) {
    EXPECT_TRUE(IsPropertyStored(&control, name.toLatin1())) << name.toStdString();
  }
  const QMetaObject* meta = control.metaObject();
  // Resetting through the meta-object, as a property editor would, must bring back the default and
  // not merely some accepted value, or the next loop would still find it stored.
  for (const QString& name : own)
    meta->property(meta->indexOfProperty(name.toLatin1())).reset(&control);
  for (const QString& name : own) {
    EXPECT_FALSE(IsPropertyStored(&control, name.toLatin1())) << name.toStdString();
  }
  // A value written back to its default is not stored either.
  control.setFps(15);
  EXPECT_FALSE(StoredProperties(&control).contains("Fps"));
}

TEST_F(LumipicModel, DriverListSkipsGapsAndAsksTenIndices) {
  platform_testing::RemoveAllDrivers();
  platform_testing::InstallScriptedDriver(0, std::make_shared<DriverScript>(), "Cam A", "v1.0");
  // Index 1 stays empty on purpose. Name and version are joined with one blank and nothing is
  // trimmed, so " Cam  C " with an empty version ends in two blanks.
  platform_testing::InstallScriptedDriver(2, std::make_shared<DriverScript>(), " Cam  C ", "");
  TLumipic control;
  EXPECT_EQ(control.Drivers(), QStringList({"Cam A v1.0", " Cam  C  "}));
  const std::vector<UINT> asked = platform_testing::DriverDescriptionQueries();
  // The gap at 1 must not end the search, and neither must the last driver found at 2: all ten
  // indices are asked, once each and in order.
  EXPECT_EQ(asked, (std::vector<UINT>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(LumipicModel, NoDriversGiveAnEmptyList) {
  platform_testing::RemoveAllDrivers();
  TLumipic control;
  EXPECT_TRUE(control.Drivers().isEmpty());
}

TEST_F(LumipicModel, VersionText) {
  struct Case {
    DWORD number;
    const char* text;
  };
  // The top byte is the major number, the next byte the minor and the low word the release:
  // 0x040A0000 splits into 4, 0x0A = 10 and 0. The 0xFF00FFFF case shows that the parts are read
  // unsigned.
  for (const Case& c : {Case{0x040A0000, "4.10.0"}, Case{0x01010000, "1.1.0"},
                        Case{0xFF00FFFF, "255.0.65535"}, Case{0x01000000, "1.0.0"}}) {
    platform_testing::SetServiceVersion(c.number);
    EXPECT_EQ(TLumipic().VFWVersion(), c.text);
  }
}

// Dark means a grey value below 64 of 255, which leaves room for outline colours that are not pure
// black.
int CountDark(const QImage& image) {
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 64;
  }
  return dark;
}

TEST_F(LumipicModel, DashedOutlineOnlyWhileDesigning) {
  TLumipic control;
  // A white palette keeps the background far above the dark limit, so any dark pixel must come
  // from the outline.
  control.setPalette(QPalette(Qt::white));
  const QImage running = control.grab().toImage();
  EXPECT_EQ(CountDark(running), 0);

  control.setDesigning(true);
  const QImage designed = control.grab().toImage();
  // Corners are drawn, and the top edge has gaps: a dashed line.
  EXPECT_LT(qGray(designed.pixel(0, 0)), 64);
  // 159, 119 is the last pixel of the default 160 x 120 control; an outline drawn one pixel too
  // large would be clipped here.
  EXPECT_LT(qGray(designed.pixel(159, 119)), 64);
  int onTop = 0;
  for (int x = 0; x < 160; ++x) onTop += qGray(designed.pixel(x, 0)) < 64;
  // Of the 160 pixels on the top row, more than 40 must be dark and at least 11 must not. The wide
  // range leaves the exact dash lengths to the style.
  EXPECT_GT(onTop, 40);
  EXPECT_LT(onTop, 150);
  // Hollow: the inside stays the background.
  EXPECT_GT(qGray(designed.pixel(80, 60)), 200);
}

}  // namespace
