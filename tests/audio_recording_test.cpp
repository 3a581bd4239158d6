// Recordings with sound, read back by ffprobe and ffmpeg. Most need a sound server: they run
// inside tests/scripts/audio_session.sh, which starts one of its own whose default input
// hears what is played to its default output, and skip elsewhere. The recording without a
// server runs anywhere.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include <QImage>
#include <QPainter>
#include "control/Lumipic.h"
#include "control/LumipicAudioInputs.h"
#include "control/capture_messages.h"
#include "platform/audio/audio_placement.h"
#include "platform/audio/audio_source.h"
#include "platform/vfw/recording_mark.h"
#include "tests/audio_probe.h"
#include "tests/avi_probe.h"
#include "tests/fixtures.h"

namespace {

constexpr int kRate = 48000;  // the session's output and input

bool InSession() { return qEnvironmentVariableIsSet("LUMIPIC_AUDIO_SESSION"); }
constexpr const char* kNeedsSession = "needs a sound server: run by tests/scripts/audio_session.sh";

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class AudioRecording : public AnsweredPlatformTest {
 protected:
  void SetUp() override {
    AnsweredPlatformTest::SetUp();
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to read the files back";
    platform_testing::InstallTestPattern(0);
    control.setConnectAs(caNone);
    control.setOkToCapture(false);
    control.setFps(25);
    file = data.path() + "/sound.avi";
  }
  void TearDown() override {
    if (player.state() != QProcess::NotRunning) {
      player.kill();
      player.waitForFinished(2000);
    }
    AnsweredPlatformTest::TearDown();
  }

  // Plays a tone with a click every second to the session's output, from now on.
  void PlayClicks(int seconds) {
    const QString wav = data.path() + "/clicks.wav";
    ASSERT_TRUE(WriteWav(wav, ToneWithClicks(seconds, kRate), kRate));
    player.start("paplay", {"--latency-msec=20", wav});
    ASSERT_TRUE(player.waitForStarted(5000));
  }

  // Records `ms` milliseconds; the CPU time it took.
  double Record(int ms) {
    if (!control.Connected()) control.Connect(0);
    EXPECT_TRUE(control.Connected());
    QTimer::singleShot(ms, &control, [this] { control.StopCapture(); });
    const double before = CpuSeconds();
    control.StartCapture(file);
    return CpuSeconds() - before;
  }

  TLumipic control;
  QString file;
  QProcess player;
};

TEST_F(AudioRecording, TheToneAndItsClicksAreRecordedBesideTheVideoToTheFrame) {
  if (!InSession()) GTEST_SKIP() << kNeedsSession;
  PlayClicks(8);
  QTest::qWait(300);  // the player reaches the output
  for (const bool mjpeg : {false, true}) {
    SCOPED_TRACE(mjpeg ? "motion JPEG" : "raw");
    if (mjpeg) {
      platform_testing::SetDialogHook([](QDialog& dialog) {
        if (auto* codec = dialog.findChild<QComboBox*>("codec")) codec->setCurrentIndex(1);
      });
      ASSERT_TRUE(control.DlgVideoCompression());
      platform_testing::SetDialogHook(nullptr);
    }
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    // The status once the recording holds two seconds of video, however long it took to begin.
    CAPSTATUS status{};
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, &control, [&] {
      CAPSTATUS now{};
      if (capGetStatus(control.CapWnd(), &now, sizeof now) && now.dwCurrentVideoFrame >= 50 &&
          status.dwCurrentVideoFrame == 0) {
        status = now;
      }
    });
    sample.start(20);
    Record(3000);
    sample.stop();
    EXPECT_EQ(errors.count(), 0) << (errors.isEmpty() ? "" : errors[0][1].toString().toStdString());
    // The status counts the sound's samples while it records, as far as the video has come.
    ASSERT_GE(status.dwCurrentVideoFrame, DWORD(50)) << "two seconds of video recorded";
    const double videoSoFar = double(status.dwCurrentVideoFrame) / 25;
    EXPECT_NEAR(double(status.dwCurrentWaveSamples) / kRate, videoSoFar, 0.5);

    const auto streams = ProbeStreams(file);
    ASSERT_TRUE(streams.contains("video") && streams.contains("audio")) << "both streams";
    const auto& sound = streams["audio"];
    EXPECT_EQ(streams["video"]["codec_name"], mjpeg ? "mjpeg" : "rawvideo");
    EXPECT_EQ(sound["codec_name"], "pcm_s16le");
    EXPECT_EQ(sound["sample_rate"], "48000");
    EXPECT_EQ(sound["channels"], "2") << "the input's own channels";
    const double videoSeconds = streams["video"]["nb_frames"].toDouble() / 25;
    const std::vector<std::int16_t> samples = DecodeSound(file);
    EXPECT_NEAR(double(samples.size()) / kRate, videoSeconds, 1.0 / 25) << "within one frame";
    ASSERT_GT(samples.size(), std::size_t(2 * kRate));
    // The clicks were played a second apart on the sound server's clock, which may run a
    // little apart from the system's (this session's, by up to 0.2 %): they are a second
    // apart, or as much closer or further as the sound is played faster or slower to stay
    // with the system's clock.
    const std::vector<double> clicks = ClickTimes(samples, kRate);
    ASSERT_GE(clicks.size(), 2u) << "a click every second";
    for (std::size_t i = 1; i < clicks.size(); ++i) {
      std::printf("click %zu: %.4f s after the one before\n", i, clicks[i] - clicks[i - 1]);
      EXPECT_NEAR(clicks[i] - clicks[i - 1], 1.0, AudioPlacement::kMaxStretch + 0.0005) << i;
    }
    // Between the clicks the tone sounds, without a gap or a stray frequency.
    const auto from = std::size_t(clicks.front() * kRate) + kRate / 100;
    const auto to = std::size_t(clicks.back() * kRate);
    EXPECT_GT(PowerAt(samples, from, kRate / 2, kRate, 1000),
              100 * PowerAt(samples, from, kRate / 2, kRate, 1300));
    EXPECT_LT(LongestQuiet(samples, from, to), std::size_t(kRate / 1000)) << "no gap of 1 ms";
  }
}

TEST_F(AudioRecording, WithoutCaptureAudioTheFileHasVideoAloneAndSoundCostsLittle) {
  if (!InSession()) GTEST_SKIP() << kNeedsSession;
  PlayClicks(10);
  struct Case {
    bool audio;
    double cpu = 0;
  };
  Case cases[] = {{false}, {true}, {false}, {true}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.audio ? "with sound" : "without");
    control.setCaptureAudio(c.audio);
    QSignalSpy errors(&control, &TLumipic::errorOccurred);
    c.cpu = Record(2000);
    EXPECT_EQ(errors.count(), 0);
    const auto streams = ProbeStreams(file);
    EXPECT_TRUE(streams.contains("video"));
    EXPECT_EQ(streams.contains("audio"), c.audio);
  }
  const double without = cases[0].cpu + cases[2].cpu, with = cases[1].cpu + cases[3].cpu;
  std::printf(
      "CPU of 2 s recordings at 25 frames a second, 320 x 240: %.3f s without sound, "
      "%.3f s with, ratio %.2f\n",
      without / 2, with / 2, with / without);
  EXPECT_LT(with, 2 * without + 0.2) << "sound costs less than the video it goes with";
}

TEST_F(AudioRecording, TheSetUpSentAsARequestAsksForSoundToo) {
  if (!InSession()) GTEST_SKIP() << kNeedsSession;
  PlayClicks(6);
  control.Connect(0);
  ASSERT_TRUE(control.Connected());
  const HWND window = control.CapWnd();
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "fCaptureAudio TRUE" : "fCaptureAudio FALSE");
    CAPTUREPARMS setup{};
    ASSERT_TRUE(capCaptureGetSetup(window, &setup, sizeof setup));
    setup.fCaptureAudio = audio ? TRUE : FALSE;
    setup.fMakeUserHitOKToCapture = FALSE;
    setup.dwRequestMicroSecPerFrame = 40000;
    setup.fLimitEnabled = TRUE;
    setup.wTimeLimit = 1;
    ASSERT_TRUE(capCaptureSetSetup(window, &setup, sizeof setup));
    ASSERT_TRUE(capFileSetCaptureFile(window, file.toLocal8Bit().constData()));
    EXPECT_TRUE(capCaptureSequence(window));
    const auto streams = ProbeStreams(file);
    EXPECT_TRUE(streams.contains("video"));
    ASSERT_EQ(streams.contains("audio"), audio);
    if (audio) {
      EXPECT_NEAR(double(DecodeSound(file).size()) / kRate,
                  streams["video"]["nb_frames"].toDouble() / 25, 1.0 / 25);
    }
  }
}

TEST_F(AudioRecording, WithoutASoundServerTheVideoIsRecordedAndOneErrorSaysWhatToDo) {
  // A server's address where none answers, whatever the machine runs.
  const QByteArray before = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", QByteArray("unix:") + data.path().toLocal8Bit() + "/no-server");
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  QSignalSpy finished(&control, &TLumipic::recordingFinished);
  QElapsedTimer took;
  took.start();
  Record(1000);
  if (before.isNull()) {
    qunsetenv("PULSE_SERVER");
  } else {
    qputenv("PULSE_SERVER", before);
  }
  QTest::qWait(50);  // the error is told at the next turn of the event loop
  EXPECT_LT(took.elapsed(), 3000) << "no wait for a server that is not there";
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::AudioUnavailable);
  const QString text = errors[0][1].toString();
  EXPECT_TRUE(text.contains("No sound server answers")) << text.toStdString();
  EXPECT_TRUE(text.contains("CaptureAudio off")) << "what to do: " << text.toStdString();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished[0][0].value<TLumipic::RecordingResult>(), TLumipic::RecordingResult::Stopped);
  const auto streams = ProbeStreams(file);
  EXPECT_TRUE(streams.contains("video"));
  EXPECT_FALSE(streams.contains("audio"));
  EXPECT_GE(streams["video"]["nb_frames"].toInt(), 15);
}

TEST_F(AudioRecording, TheInputsAreListedAndTheChosenOneIsNamedAndToldWhenItGoesAway) {
  if (!InSession()) GTEST_SKIP() << kNeedsSession;
  const TLumipicAudioInputs inputs;
  EXPECT_TRUE(inputs.Error().isEmpty()) << inputs.Error().toStdString();
  int mic = -1;
  for (int i = 0; i < inputs.Count(); ++i) {
    if (inputs.Name(i) == "lumipic_mic") mic = i;
    EXPECT_FALSE(inputs.Name(i).endsWith(".monitor")) << "monitors are no inputs";
  }
  ASSERT_GE(mic, 0);
  EXPECT_EQ(inputs.Description(mic), "Test-microphone");
  EXPECT_EQ(inputs.DefaultIndex(), mic);
  EXPECT_EQ(inputs.Name(inputs.Count()), QString());

  // A second input, chosen: the confirmation names it; taken away while recording, the
  // recording goes on, says so once, and the sound goes on as silence to the video's end.
  QProcess pactl;
  pactl.start("pactl", {"load-module", "module-remap-source", "master=lumipic_out.monitor",
                        "source_name=lumipic_second",
                        "source_properties=device.description=Second-microphone"});
  ASSERT_TRUE(pactl.waitForFinished(5000));
  const QString module = QString::fromLocal8Bit(pactl.readAllStandardOutput()).trimmed();
  ASSERT_FALSE(module.isEmpty());
  PlayClicks(8);
  control.setAudioInput("lumipic_second");
  EXPECT_EQ(control.AudioInput(), "lumipic_second");
  control.setOkToCapture(true);  // answered by the fixture
  QSignalSpy errors(&control, &TLumipic::errorOccurred);
  QTimer::singleShot(1500, &control, [&] {
    QProcess::execute("pactl", {"unload-module", module});
  });
  Record(3000);
  QTest::qWait(50);
  const std::vector<std::string> shown = platform_testing::ShownDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("Sound is recorded from Second-microphone."), std::string::npos)
      << shown[0];
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<TLumipic::ErrorCode>(), TLumipic::ErrorCode::AudioUnavailable);
  EXPECT_TRUE(errors[0][1].toString().contains("silence")) << errors[0][1].toString().toStdString();

  const auto streams = ProbeStreams(file);
  const std::vector<std::int16_t> samples = DecodeSound(file);
  EXPECT_NEAR(double(samples.size()) / kRate, streams["video"]["nb_frames"].toDouble() / 25,
              1.0 / 25);
  ASSERT_GT(samples.size(), std::size_t(2 * kRate));
  // Sound up to the loss, then silence to the end.
  EXPECT_GT(PowerAt(samples, kRate / 10, kRate / 2, kRate, 1000), 1e-3);
  const std::size_t quiet = LongestQuiet(samples, kRate, samples.size(), 0);
  EXPECT_GT(quiet, std::size_t(kRate)) << "silence fills the rest";
  EXPECT_LT(quiet, std::size_t(2 * kRate));
}

TEST(RecordingMark, ShowsTheSoundLevelOnlyWhileSoundIsRecorded) {
  // The meter at the mark's right end: grey when quiet, filled green by a sound.
  auto draw = [](float level) {
    QImage image(200, 40, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter painter(&image);
    DrawRecordingMark(painter, image.rect(), 7000, 105, level);
    return image;
  };
  const QImage none = draw(-1), quiet = draw(0), loud = draw(0.6f);
  // The mark's backing ends where the picture shows again.
  auto width = [](const QImage& image) {
    int x = 2;
    while (x < image.width() && image.pixel(x, 10) != QColor(Qt::blue).rgb()) ++x;
    return x;
  };
  EXPECT_GT(width(quiet), width(none)) << "room for the meter";
  const QPoint meter(width(quiet) - 6, 14);
  EXPECT_GT(qGreen(loud.pixel(meter)), 150);
  EXPECT_LT(qRed(loud.pixel(meter)), 60);
  EXPECT_LT(qGreen(quiet.pixel(meter)), 120);
}

}  // namespace
