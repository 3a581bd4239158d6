// The demonstration window on a machine without its designed face: the stand-in is chosen by
// measuring, so that no label runs into its neighbour.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "demo/Unit2.h"
#include "fixtures.h"
#include "label_layout.h"
#include "platform/toolkit/form_font.h"

namespace {

using DemoLabelsFallback = PlatformTest;

TEST_F(DemoLabelsFallback, TheStandInFaceIsSizedSoNoLabelIsCrowded) {
  if (!QFontDatabase::families().contains("Liberation Sans")) {
    GTEST_SKIP() << "Liberation Sans is missing: the set-up installs it with fonts-liberation2";
  }
  TForm1 form;
  form.show();
  // At the designed height this face is wider than designed ("Acquired image size:" runs
  // under the info label): a smaller height is chosen.
  form.setFont(QFont("Liberation Sans", -1));
  QFont designedHeight("Liberation Sans");
  designedHeight.setPixelSize(11);
  form.setFont(designedHeight);
  ASSERT_FALSE(CrowdedLabels(form).isEmpty());
  ASSERT_FALSE(LabelCollisions(form).empty());

  const QFont chosen = ApplyFormFont(form, "A face no machine has", 11, {"Liberation Sans"});
  EXPECT_EQ(QFontInfo(chosen).family(), "Liberation Sans");
  EXPECT_LT(chosen.pixelSize(), 11);
  EXPECT_GE(chosen.pixelSize(), 9);
  EXPECT_TRUE(CrowdedLabels(form).isEmpty());
  EXPECT_EQ(LabelCollisions(form), std::vector<std::string>{});
}

TEST_F(DemoLabelsFallback, FacesTheMachineLacksArePassedOver) {
  TForm1 form;
  const QString present = QFontDatabase::families().value(0);
  ASSERT_FALSE(present.isEmpty());
  const QFont chosen =
      ApplyFormFont(form, "A face no machine has", 11, {"Another missing face", present});
  EXPECT_EQ(chosen.family(), present);
}

}  // namespace
