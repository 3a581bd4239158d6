// Dialogs and message boxes on a machine whose default face resolves to a monospace one: the
// program runs on a font set-up of its own, the Liberation faces only, where "sans-serif"
// stands for Liberation Mono (what a system with no other general font answers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing.h"
#include "platform/toolkit/dialogs.h"

namespace {

constexpr const char* kLiberation = "/usr/share/fonts/truetype/liberation2";

// Written before main, so that the toolkit's font database reads it when it starts.
struct FontSetUp {
  std::string folder;
  bool ready = false;

  FontSetUp() {
    char name[] = "/tmp/lumipic-fonts-XXXXXX";
    if (!mkdtemp(name)) return;
    folder = name;
    const std::string file = folder + "/fonts.conf";
    FILE* conf = std::fopen(file.c_str(), "w");
    if (!conf) return;
    std::fprintf(
        conf,
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<fontconfig>\n  <dir>%s</dir>\n  <cachedir>%s/cache</cachedir>\n"
        "  <match target=\"pattern\"><test qual=\"all\" name=\"family\" compare=\"not_eq\">"
        "<string>sans-serif</string></test><edit name=\"family\" mode=\"append_last\">"
        "<string>sans-serif</string></edit></match>\n"
        "  <alias><family>sans-serif</family><prefer><family>Liberation Mono</family>"
        "</prefer></alias>\n</fontconfig>\n",
        kLiberation, folder.c_str());
    ready = std::fclose(conf) == 0;
    if (ready) setenv("FONTCONFIG_FILE", file.c_str(), 1);
  }
  ~FontSetUp() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};
const FontSetUp fontSetUp;

struct Seen {
  bool fixedPitch = true;
  QString family;
};

// The face the dialog's text is drawn in, as the test's answer sees it.
Seen FaceOf(const std::function<void()>& open) {
  Seen seen;
  platform_testing::SetDialogHook([&](QDialog& dialog) {
    const QLabel* text = dialog.findChild<QLabel*>("qt_msgbox_label");
    const QFontInfo face(text ? text->font() : dialog.font());
    seen = {face.fixedPitch(), face.family()};
  });
  open();
  platform_testing::SetDialogHook(nullptr);
  return seen;
}

class DialogFace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fontSetUp.ready);
    if (!std::filesystem::exists(kLiberation))
      GTEST_SKIP() << kLiberation << " missing (fonts-liberation2)";
    // The set-up this program stands for: the default face is a monospace one.
    ASSERT_TRUE(QFontInfo(QApplication::font()).fixedPitch())
        << QFontInfo(QApplication::font()).family().toStdString();
    platform_testing::AnswerDialogs(true);
  }
  void TearDown() override {
    platform_testing::AnswerDialogs(std::nullopt);
    QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  }
};

TEST_F(DialogFace, DialogsAndMessageBoxesUseAProportionalFace) {
  struct Case {
    const char* what;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"error box", [] { ShowErrorBox(nullptr, "The file could not be written."); }},
      {"question", [] { AskOkCancel(nullptr, "Capture", "Start the recording?"); }},
      {"driver dialog",
       [] {
         QDialog dialog;
         dialog.setWindowTitle("Video Format");
         new QLabel("Size", &dialog);
         RunModal(dialog);
       }},
  };
  const QFont asked[] = {QFontDatabase::systemFont(QFontDatabase::GeneralFont),
                         // A face the machine lacks, which it stands its default face in for.
                         QFont("No Such Face", 11)};
  for (const QFont& font : asked) {
    QApplication::setFont(font);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " asking " + font.family().toStdString());
      const Seen seen = FaceOf(c.open);
      EXPECT_FALSE(seen.fixedPitch) << seen.family.toStdString();
    }
  }
}

// An application that chose a monospace face for its windows gets it in dialogs too.
TEST_F(DialogFace, AFixedPitchFaceTheApplicationChoseIsKept) {
  QApplication::setFont(QFont("Liberation Mono", 13));
  const Seen seen = FaceOf([] { ShowErrorBox(nullptr, "The file could not be written."); });
  EXPECT_TRUE(seen.fixedPitch);
  EXPECT_EQ(seen.family, "Liberation Mono");
}

}  // namespace
