/*
 * Checks what the demonstration form looks like once its constructor has run: the driver list, the
 * version text, geometry, captions, tab order and starting values. The form reads the drivers and
 * the service version while it is being built, so a test that needs particular ones sets them up
 * before it declares its TForm1. The form is a local variable in each test and is neither shown
 * nor clicked here, so the expectations describe the constructed state alone.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "demo/Unit2.h"
#include "fixtures.h"
#include "platform/testing/scripted_driver.h"
#include "platform/toolkit/streaming.h"
#include "platform/vfw/drivers/test_pattern.h"

namespace {

using DemoForm = PlatformTest;

TEST_F(DemoForm, StartUpWithThreeDrivers) {
  // The fixture's own drivers go first; otherwise the count of three and the row numbers below
  // would depend on what it had installed.
  platform_testing::RemoveAllDrivers();
  for (UINT i = 0; i < 3; ++i) {
    platform_testing::InstallScriptedDriver(i, std::make_shared<DriverScript>(),
                                            ("Driver " + std::to_string(i)).c_str(), "1.2");
  }
  // The high word holds the version: 0x04 is read as 4 and 0x0A as decimal 10, which gives
  // "4.10.0". It has to be set before the form is built.
  platform_testing::SetServiceVersion(0x040A0000);
  TForm1 form;
  EXPECT_EQ(Form1, &form);
  EXPECT_EQ(form.Edit1->text(), "4.10.0");
  ASSERT_EQ(form.ListBox1->Count(), 3);
  EXPECT_EQ(form.ListBox1->item(0)->text(), "0 - Driver 0 1.2");
  EXPECT_EQ(form.ListBox1->item(2)->text(), "2 - Driver 2 1.2");
  // With drivers present the first row is selected; the empty list in the next test has no
  // selection, which is -1.
  EXPECT_EQ(form.ListBox1->ItemIndex(), 0);
}

TEST_F(DemoForm, StartUpWithoutDrivers) {
  platform_testing::RemoveAllDrivers();
  TForm1 form;
  EXPECT_EQ(form.ListBox1->Count(), 0);
  EXPECT_EQ(form.ListBox1->ItemIndex(), -1);
  // No version is set here, so this is the default; one left over from the test above would fail
  // it.
  EXPECT_EQ(form.Edit1->text(), "1.0.0");
}

TEST_F(DemoForm, DefaultDriverListShowsTheTestPattern) {
  TForm1 form;
  ASSERT_GE(form.ListBox1->Count(), 1);
  // section(" - ", 1) drops the row number and keeps all after the first separator, so the pattern
  // is recognised whatever its index. Only the last row is looked at, which lets real cameras
  // stand before it.
  EXPECT_EQ(form.ListBox1->item(form.ListBox1->Count() - 1)->text().section(" - ", 1),
            QString("%1 %2").arg(kTestPatternName, kTestPatternVersion));
}

TEST_F(DemoForm, WindowIsFittedAroundTheVideoControl) {
  TForm1 form;
  EXPECT_EQ(form.windowTitle(), "TLumipic component DEMO");
  EXPECT_EQ(form.ClientWidth(), 494);
  // The video control ends at 148 + 120 = 268, and 4 pixels below it, as many as on its left, make
  // 272.
  EXPECT_EQ(form.ClientHeight(), 272);
  EXPECT_EQ(form.minimumSize(), form.maximumSize());  // fixed size
  // The video control's right edge is at 4 + 160 = 164, so the picture stands 16 pixels beside it.
  EXPECT_EQ(form.img->x(), 180);
  EXPECT_EQ(form.video->geometry(), QRect(4, 148, 160, 120));
  EXPECT_EQ(form.pos(), QPoint(207, 110));
}

TEST_F(DemoForm, ControlsAreWhereTheFormPutsThem) {
  TForm1 form;
  struct Row {
    QWidget* widget;
    QRect geometry;
    QString text;
  };
  // A widget that is no button, label or line edit gives an empty string, as the rows for the list
  // box and the radio group expect.
  auto textOf = [](QWidget* w) -> QString {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
  };
  const std::vector<Row> rows = {
      {form.ListBox1, {48, 32, 368, 49}, ""},
      {form.BitBtn2, {200, 4, 72, 25}, "Open video"},
      {form.BitBtn3, {272, 4, 72, 25}, "Close video"},
      {form.scaled, {420, 80, 53, 17}, "scaled"},
      {form.BitBtn4, {344, 4, 72, 25}, "Grab picture"},
      {form.BitBtn5, {123, 112, 75, 25}, "Stop capture"},
      {form.BitBtn6, {48, 112, 75, 25}, "Start capture"},
      {form.preview, {420, 96, 61, 17}, "preview"},
      {form.DlgCompression, {48, 84, 75, 25}, "Compression"},
      {form.DlgDisplay, {123, 84, 75, 25}, "Display"},
      {form.DlgFormat, {198, 84, 75, 25}, "Format"},
      {form.DlgSource, {273, 84, 75, 25}, "Source"},
      {form.RadioGroup1, {420, 0, 73, 73}, ""},
      {form.fps, {448, 152, 41, 22}, ""},
      {form.Edit1, {136, 4, 57, 21}, "1.0.0"},
      {form.img, {180, 148, 160, 120}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.widget->objectName().toStdString());
    EXPECT_EQ(row.widget->geometry(), row.geometry);
    EXPECT_EQ(textOf(row.widget), row.text);
  }
  struct LabelRow {
    QLabel* label;
    QPoint at;
    QString text;
  };
  for (const LabelRow& row :
       std::vector<LabelRow>{{form.Label1, {8, 8}, "Video for windows version"},
                             {form.Label2, {8, 36}, "Drivers"},
                             {form.Label3, {420, 113}, "info"},
                             {form.Label4, {8, 88}, "Dialogs"},
                             {form.Label5, {8, 120}, "Avi"},
                             {form.Label6, {320, 113}, "Acquired image size:"},
                             {form.Label7, {292, 128}, form.Label7->text()},
                             {form.Label8, {204, 117}, "c:\\avitest.avi"}}) {
    SCOPED_TRACE(row.text.toStdString());
    EXPECT_EQ(row.label->pos(), row.at);
    EXPECT_EQ(row.label->text(), row.text);
    // Labels are listed by position only, because their width follows the font: each must be just
    // as wide as its text needs.
    EXPECT_EQ(row.label->width(), row.label->sizeHint().width());
  }
  // Label7's row takes its expected text from the label itself, so this line is what requires it
  // to have one.
  EXPECT_FALSE(form.Label7->text().isEmpty());
  EXPECT_TRUE(form.img->Stretch());
  EXPECT_EQ(form.ListBox1->ItemHeight(), 13);
  EXPECT_EQ(form.BitBtn2->NumGlyphs(), 2);
  EXPECT_EQ(form.BitBtn3->NumGlyphs(), 2);
  EXPECT_EQ(form.BitBtn4->NumGlyphs(), 1);
  EXPECT_FALSE(form.scaled->isChecked());
  EXPECT_FALSE(form.preview->isChecked());
  for (const char* own : {"OkToCapture", "CaptureAudio", "Depth", "Fps", "ConnectAs"}) {
    EXPECT_FALSE(IsPropertyStored(form.video, own)) << own;
  }
}

TEST_F(DemoForm, TabOrderFollowsTheForm) {
  TForm1 form;
  const std::vector<QWidget*> order = {
      form.Edit1,      form.ListBox1,  form.BitBtn2,   form.BitBtn3,     form.scaled,
      form.BitBtn4,    form.BitBtn5,   form.BitBtn6,   form.preview,     form.DlgCompression,
      form.DlgDisplay, form.DlgFormat, form.DlgSource, form.RadioGroup1, form.fps};
  // Walk the focus chain once round and keep the form's own controls, in the order met.
  std::vector<QWidget*> met;
  QWidget* at = form.Edit1;
  // Qt's focus chain is a ring that also holds labels and inner child widgets, hence the filter.
  // The limit of 64 ends the walk if listed controls keep coming round without Edit1 being reached
  // again.
  do {
    if (std::find(order.begin(), order.end(), at) != order.end()) met.push_back(at);
    at = at->nextInFocusChain();
  } while (at != form.Edit1 && met.size() < 64);
  EXPECT_EQ(met, order);
  EXPECT_EQ(form.video->focusPolicy(), Qt::NoFocus);
}

TEST_F(DemoForm, RadioGroupStartsOnNoneAndFrameRateOnFifteen) {
  TForm1 form;
  EXPECT_EQ(form.RadioGroup1->Items(), QStringList({"None", "Preview", "Overlay"}));
  EXPECT_EQ(form.RadioGroup1->ItemIndex(), 0);
  EXPECT_TRUE(form.RadioGroup1->title().isEmpty());
  EXPECT_EQ(form.fps->MinValue(), 1);
  EXPECT_EQ(form.fps->MaxValue(), 90);
  EXPECT_EQ(form.fps->Value(), 15);
  // The spin box and the control must agree from the start, before any change of value could carry
  // the rate from one to the other.
  EXPECT_EQ(form.video->Fps(), 15);
  EXPECT_TRUE(form.video->OnFrame().Assigned());
}

}  // namespace
