// The labels of the demonstration window in the face the set-up installs: each text at its
// designed width, none running into its neighbour.
#include <gtest/gtest.h>

#include <QFile>
#include <QFontInfo>

#include "demo/Unit2.h"
#include "fixtures.h"
#include "label_layout.h"
#include "platform/vfw/vfw.h"

namespace {

// Only the presence of this file is tested; whether the form really uses the face is checked in
// the first test.
constexpr const char* kFaceFile = "/usr/share/wine/fonts/ms_sans_serif.ttf";

// Skips its tests where the face is missing, since the pixel widths below hold for that face
// alone.
class DemoLabels : public PlatformTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the possible skip because GoogleTest calls TearDown for a
    // skipped test too.
    PlatformTest::SetUp();
    if (!QFile::exists(kFaceFile)) {
      GTEST_SKIP() << kFaceFile << " is missing: the set-up installs it with fonts-wine";
    }
  }
};

TEST_F(DemoLabels, EachTextHasItsDesignedWidthAndKeepsClearOfItsNeighbours) {
  TForm1 form;
  form.show();
  // QFontInfo reports the face actually used, not the one requested, so a silent substitute shows
  // up here.
  EXPECT_EQ(QFontInfo(form.font()).family(), "MS Sans Serif");
  struct Row {
    QLabel* label;
    int width;
  };
  // Gaps can be tight: Label6 starts at 320 and is 97 wide, so it ends at 417, 3 pixels before
  // Label3 at 420.
  for (const Row& row : std::vector<Row>{{form.Label1, 123},
                                         {form.Label2, 33},
                                         {form.Label3, 17},
                                         {form.Label4, 35},
                                         {form.Label5, 15},
                                         {form.Label6, 97},
                                         {form.Label8, 62}}) {
    SCOPED_TRACE(row.label->objectName().toStdString());
    EXPECT_EQ(row.label->width(), row.width);
    EXPECT_EQ(row.label->height(), 13);
  }
  // Starting at 292, Label7 may reach 455 at most, inside the window's 494.
  EXPECT_LE(form.Label7->width(), 163);
  EXPECT_EQ(LabelCollisions(form), std::vector<std::string>{});
}

TEST_F(DemoLabels, FrameSizesOfLargerFormatsStayInsideTheWindow) {
  TForm1 form;
  form.show();
  // The info label after frames of 160 x 120, 320 x 240 and 640 x 480 at 24 bits.
  for (DWORD bytes : {57600u, 230400u, 921600u}) {
    SCOPED_TRACE(bytes);
    VIDEOHDR header{};
    header.dwBufferLength = header.dwBytesUsed = bytes;
    // The handler is called directly, with no driver connected and no picture data in the header;
    // the lengths are all it gets.
    form.videoFrame(form.video, 0, &header);
    // arg() replaces both %1 marks, so 57600 (160 x 120 x 3) is expected as "57600 57600": buffer
    // length, then bytes used.
    EXPECT_EQ(form.Label3->text(), QString("%1 %1").arg(bytes));
    EXPECT_EQ(LabelCollisions(form), std::vector<std::string>{});
  }
}

}  // namespace
