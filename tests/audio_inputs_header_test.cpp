// An application's view of the sound inputs: the installed header alone and the shared
// library. Without a sound server the list is empty and says why, at once.
#include <gtest/gtest.h>
#include <lumipic/LumipicAudioInputs.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

TEST(AudioInputsHeader, WithoutAServerTheListIsEmptyAndSaysWhy) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("PULSE_SERVER", QByteArray("unix:") + dir.path().toLocal8Bit() + "/no-server");
  QElapsedTimer took;
  took.start();
  const TLumipicAudioInputs inputs;
  EXPECT_LT(took.elapsed(), 2000);
  EXPECT_EQ(inputs.Count(), 0);
  EXPECT_EQ(inputs.DefaultIndex(), -1);
  EXPECT_EQ(inputs.Name(0), QString());
  EXPECT_TRUE(inputs.Error().contains("No sound server answers")) << inputs.Error().toStdString();
  const TLumipicAudioInputs copy = inputs;  // a value, copied whole
  EXPECT_EQ(copy.Error(), inputs.Error());
  qunsetenv("PULSE_SERVER");
}
