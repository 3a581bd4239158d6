// Keyboard focus in the demonstration window as it really moves, and the driver list under
// mouse clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRadioButton>
#include <QTest>

#include "control/capture_messages.h"
#include "demo/Unit2.h"
#include "fixtures.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"

namespace {

class DemoFocus : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
  }

  // Shows and activates the window, as keyboard focus needs.
  static void Show(TForm1& form) {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }

  static QRadioButton* Item(TForm1& form, int item) {
    return form.RadioGroup1->findChildren<QRadioButton*>()[item];
  }

  // Where focus lands from `start` after each of `steps` presses of Tab (or Shift+Tab).
  static std::vector<QWidget*> Walk(QWidget* start, int steps, bool forward) {
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> met{QApplication::focusWidget()};
    for (int i = 0; i < steps; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                      forward ? Qt::NoModifier : Qt::ShiftModifier);
      met.push_back(QApplication::focusWidget());
    }
    return met;
  }
};

TEST_F(DemoFocus, TabMovesThroughTheControlsInTheFormsOrderAndRoundAgain) {
  TForm1 form;
  Show(form);
  const std::vector<QWidget*> designed = {
      form.Edit1,     form.ListBox1,       form.BitBtn2,    form.BitBtn3,
      form.scaled,    form.BitBtn4,        form.BitBtn5,    form.BitBtn6,
      form.preview,   form.DlgCompression, form.DlgDisplay, form.DlgFormat,
      form.DlgSource, Item(form, 0),       form.fps,        form.Edit1};
  EXPECT_EQ(Walk(form.Edit1, int(designed.size()) - 1, true), designed);
}

TEST_F(DemoFocus, TheRadioGroupIsOneStopAtItsSelectedItem) {
  TForm1 form;
  Show(form);
  Item(form, 1)->click();  // "Preview"
  ASSERT_EQ(form.RadioGroup1->ItemIndex(), 1);
  EXPECT_EQ(Walk(form.fps, 2, false),
            (std::vector<QWidget*>{form.fps, Item(form, 1), form.DlgSource}));
  EXPECT_EQ(Walk(form.DlgSource, 2, true),
            (std::vector<QWidget*>{form.DlgSource, Item(form, 1), form.fps}));

  // The arrow keys move between the items and select them, as a click would.
  Item(form, 1)->setFocus(Qt::TabFocusReason);
  QTest::keyClick(Item(form, 1), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), Item(form, 2));
  EXPECT_EQ(form.RadioGroup1->ItemIndex(), 2);
  EXPECT_EQ(Walk(form.DlgSource, 1, true).back(), Item(form, 2));

  // Selected in code, the new item is the stop.
  form.RadioGroup1->setItemIndex(0);
  EXPECT_EQ(Walk(form.DlgSource, 1, true).back(), Item(form, 0));
}

TEST_F(DemoFocus, ItemsSetAgainKeepTheGroupsPlace) {
  TForm1 form;
  form.RadioGroup1->setItems({"One", "Two"});
  Show(form);
  EXPECT_EQ(Walk(form.DlgSource, 2, true),
            (std::vector<QWidget*>{form.DlgSource, Item(form, 0), form.fps}));
}

class DemoDriverList : public DemoFocus {
 protected:
  // A point below the last line, inside the list: its empty area.
  static QPoint EmptyArea(TForm1& form) {
    const QRect last =
        form.ListBox1->visualItemRect(form.ListBox1->item(form.ListBox1->Count() - 1));
    const QPoint point(last.left() + 10, last.bottom() + 6);
    EXPECT_FALSE(form.ListBox1->itemAt(point)) << "the list has no empty area";
    return point;
  }
  static QPoint Line(TForm1& form, int line) {
    return form.ListBox1->visualItemRect(form.ListBox1->item(line)).center();
  }
};

TEST_F(DemoDriverList, AClickInTheEmptyAreaKeepsTheSelectedLine) {
  platform_testing::InstallTestPattern(0);
  platform_testing::InstallScriptedDriver(1, std::make_shared<DriverScript>());
  TForm1 form;
  Show(form);
  QWidget* area = form.ListBox1->viewport();
  QTest::mouseClick(area, Qt::LeftButton, {}, Line(form, 1));
  ASSERT_EQ(form.ListBox1->ItemIndex(), 1);
  for (Qt::KeyboardModifiers modifiers :
       {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier),
        Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
    SCOPED_TRACE(int(modifiers));
    QTest::mouseClick(area, Qt::LeftButton, modifiers, EmptyArea(form));
    EXPECT_EQ(form.ListBox1->ItemIndex(), 1);
  }
  // Nor does a click with Ctrl on the selected line take the selection away.
  QTest::mouseClick(area, Qt::LeftButton, Qt::ControlModifier, Line(form, 1));
  EXPECT_EQ(form.ListBox1->ItemIndex(), 1);
  // A press in the empty area and a release on a line select nothing new either.
  QTest::mousePress(area, Qt::LeftButton, {}, EmptyArea(form));
  QTest::mouseRelease(area, Qt::LeftButton, {}, Line(form, 0));
  EXPECT_EQ(form.ListBox1->ItemIndex(), 1);

  // "Open video" then opens the line still selected.
  form.BitBtn2->click();
  EXPECT_TRUE(form.video->Connected());
}

TEST_F(DemoDriverList, ADoubleClickInTheEmptyAreaIsNoDoubleClickOnALine) {
  platform_testing::InstallTestPattern(0);
  platform_testing::InstallTestPattern(1);
  TForm1 form;
  Show(form);
  form.BitBtn2->click();
  ASSERT_TRUE(form.video->Connected());
  MessageLog log;
  QWidget* area = form.ListBox1->viewport();
  QTest::mouseDClick(area, Qt::LeftButton, {}, EmptyArea(form));
  EXPECT_EQ(log.Only(WM_CAP_DRIVER_CONNECT).size(), 0u);
  EXPECT_EQ(form.ListBox1->ItemIndex(), 0);

  // A double click on a line switches the driver to that line.
  // (after a pause, so that its first press does not end the double click before)
  int dbl = 0;
  QObject::connect(form.ListBox1, &QListWidget::itemDoubleClicked, [&] { ++dbl; });
  QTest::mouseClick(area, Qt::LeftButton, {}, Line(form, 1),
                    QApplication::doubleClickInterval() + 1);
  QTest::mouseDClick(area, Qt::LeftButton, {}, Line(form, 1));
  EXPECT_EQ(dbl, 1);
  EXPECT_EQ(log.Only(WM_CAP_DRIVER_CONNECT).size(), 1u);
  EXPECT_EQ(form.ListBox1->ItemIndex(), 1);
}

}  // namespace
