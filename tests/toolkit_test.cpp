/*
 * Drives the toolkit's widgets with key clicks, button clicks and setters, and checks the values,
 * signals, geometry and pixels that result. Each test builds its own widgets on the stack, so none
 * depends on another. The widgets need the QApplication that the test program creates before it
 * runs the tests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include "platform/toolkit/image.h"
#include "platform/toolkit/label.h"
#include "platform/toolkit/list_box.h"
#include "platform/toolkit/radio_group.h"
#include "platform/toolkit/spin_edit.h"

namespace {

TEST(Toolkit, SpinEditStepsWithArrowKeysAndIsNotTyped) {
  TSpinEdit spin;
  spin.setMinValue(1);
  spin.setMaxValue(90);
  spin.setValue(15);
  spin.show();
  QSignalSpy changes(&spin, &TSpinEdit::Change);
  QTest::keyClick(&spin, Qt::Key_Up);
  EXPECT_EQ(spin.Value(), 16);
  QTest::keyClick(&spin, Qt::Key_Down);
  QTest::keyClick(&spin, Qt::Key_Down);
  EXPECT_EQ(spin.Value(), 14);
  EXPECT_EQ(changes.count(), 3);
  // 7 lies within 1 to 90, so if typing were accepted the value would become 7; the range cannot
  // hide it.
  QTest::keyClicks(&spin, "7");
  QTest::keyClick(&spin, Qt::Key_Return);
  EXPECT_EQ(spin.Value(), 14);
  spin.setValue(90);
  QTest::keyClick(&spin, Qt::Key_Up);
  EXPECT_EQ(spin.Value(), 90);
  spin.setValue(1);
  QTest::keyClick(&spin, Qt::Key_Down);
  EXPECT_EQ(spin.Value(), 1);
}

TEST(Toolkit, RadioGroupClicksOnlyWhenTheSelectionChanges) {
  TRadioGroup group;
  group.setItemIndex(0);  // before the items, as a form description may set it
  group.setItems({"None", "Preview", "Overlay"});
  group.resize(73, 73);
  group.show();
  EXPECT_EQ(group.ItemIndex(), 0);
  QSignalSpy clicks(&group, &TRadioGroup::Click);
  const auto buttons = group.findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_TRUE(buttons[0]->isChecked());
  // Button 0 is checked already, so this click changes no selection and must not be reported.
  buttons[0]->click();
  EXPECT_EQ(clicks.count(), 0);
  buttons[2]->click();
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(group.ItemIndex(), 2);
  group.setItemIndex(1);  // in code: no click
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_TRUE(buttons[1]->isChecked());
  // -1 stands for no selection: the button checked before has to be cleared as well as the index.
  group.setItemIndex(-1);
  EXPECT_EQ(group.ItemIndex(), -1);
  EXPECT_FALSE(buttons[1]->isChecked());
}

TEST(Toolkit, LabelSizesItselfToItsTextAndKeepsItsLeftEdge) {
  TLabel label;
  label.setGeometry(420, 113, 17, 13);
  label.setText("info");
  const int narrow = label.width();
  label.setText("614400 230400");
  EXPECT_EQ(label.x(), 420);
  EXPECT_EQ(label.y(), 113);
  EXPECT_GT(label.width(), narrow);
  EXPECT_EQ(label.width(), label.sizeHint().width());
}

TEST(Toolkit, LabelMovesLeftOnlyAsFarAsItsTextNeedsToStayInsideItsWindow) {
  QWidget window;
  window.resize(494, 272);
  TLabel neighbour(&window);
  neighbour.setGeometry(320, 113, 97, 13);
  neighbour.setText("size:");
  TLabel label(&window);
  label.setGeometry(420, 113, 17, 13);
  label.setText("info");
  // Read after the neighbour has its text, since that sets its width. QRect's right() is the last
  // column inside, so + 3 leaves two free columns between the labels.
  const int clear = neighbour.geometry().right() + 3;
  const auto widthOf = [&](const QString& text) {
    return QFontMetrics(label.font()).horizontalAdvance(text);
  };
  // Counts the zeros that fit into the 74 pixels from x 420 to the window's width of 494, measured
  // in the label's own font, so the cases below fall on both sides of the edge whatever font is
  // installed.
  int fits = 1;
  while (420 + widthOf(QString(fits + 1, '0')) <= 494) ++fits;
  struct Case {
    QString text;
    bool shifted;  // left of where it was put
  };
  for (const Case& c : std::vector<Case>{
           {"57600", false},
           {QString(fits, '0'), false},  // reaches the edge
           {QString(fits + 1, '0'), true},
           {QString(400, '0'), true},
           {"info", false},  // back where it was put
       }) {
    SCOPED_TRACE(c.text.toStdString());
    label.setText(c.text);
    EXPECT_EQ(label.width(), label.sizeHint().width());
    if (!c.shifted) {
      EXPECT_EQ(label.x(), 420);
    } else {
      // Its right edge at the window's, unless that would put it onto its neighbour.
      EXPECT_EQ(label.x(), std::max(clear, 494 - label.width()));
      EXPECT_LT(label.x(), 420);
    }
  }
  label.move(100, 113);  // put elsewhere: its new place is kept
  label.setText("57600");
  EXPECT_EQ(label.x(), 100);
}

TEST(Toolkit, ListBoxSelectsOneLineOrNone) {
  TListBox list;
  list.setItemIndex(0);
  EXPECT_EQ(list.ItemIndex(), -1);
  list.AddItem("0 - a");
  list.AddItem("1 - b");
  list.setItemIndex(1);
  EXPECT_EQ(list.ItemIndex(), 1);
  list.setItemIndex(5);
  EXPECT_EQ(list.ItemIndex(), -1);
}

TEST(Toolkit, ImageStretchesItsBitmapToItsBounds) {
  TImage image;
  image.resize(160, 120);
  image.setStretch(true);
  TBitmap* bitmap = image.Picture()->Bitmap();
  bitmap->setWidth(16);
  bitmap->setHeight(12);
  EXPECT_EQ(bitmap->Width(), 16);
  EXPECT_EQ(bitmap->Height(), 12);
  bitmap->Image().fill(QColor(255, 0, 0));
  // The fill writes straight into the bitmap's image, so Changed has to follow it before the
  // widget is drawn.
  bitmap->Changed();
  const QImage shown = image.grab().toImage();
  EXPECT_EQ(shown.pixelColor(0, 0), QColor(255, 0, 0));
  // The last pixel of the 160 x 120 widget lies far outside the 16 x 12 bitmap: it is red only if
  // the bitmap was stretched.
  EXPECT_EQ(shown.pixelColor(159, 119), QColor(255, 0, 0));
}

}  // namespace
