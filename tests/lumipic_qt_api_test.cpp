// The control as Qt code sees it: properties set by name, change signals, operations invoked
// through the meta-object system.
#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QMetaProperty>
#include <QSignalSpy>

#include "control/Lumipic.h"
#include "fixtures.h"
#include "message_log.h"
#include "platform/testing/scripted_driver.h"

namespace {

// Only index 0 has a driver here. The script is shared with the installed driver, so a member
// initialised before SetUp runs is what gets installed.
class LumipicQtApi : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    platform_testing::RemoveAllDrivers();
    platform_testing::InstallScriptedDriver(0, script);
  }
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
};

// An unknown name gives index -1 and with it an invalid property, whose checks then fail in the
// calling test.
QMetaProperty Property(const char* name) {
  const QMetaObject& meta = TLumipic::staticMetaObject;
  return meta.property(meta.indexOfProperty(name));
}

TEST_F(LumipicQtApi, EnumerationsAreKnownByName) {
  // Property editors list the names; the global names stay the same values.
  for (const char* name : {"Depth", "ConnectAs"}) {
    const QMetaProperty property = Property(name);
    // Asserted, not just expected, because the enumerators read below mean nothing for a property
    // that is not an enumeration.
    ASSERT_TRUE(property.isEnumType()) << name;
  }
  const QMetaEnum depth = Property("Depth").enumerator();
  EXPECT_STREQ(depth.name(), "TLMPVideoBits");
  EXPECT_EQ(depth.keyCount(), 3);
  EXPECT_EQ(depth.keyToValue("vd8bits"), int(vd8bits));
  EXPECT_EQ(depth.keyToValue("vd24bits"), int(vd24bits));
  const QMetaEnum mode = Property("ConnectAs").enumerator();
  EXPECT_STREQ(mode.valueToKey(caOverlay), "caOverlay");
  // Checked while compiling: the size of one byte and the numeric values are fixed, so inserting
  // or reordering a member stops the build here.
  static_assert(sizeof(TLMPVideoBits) == 1 && sizeof(TLMPConnectAs) == 1);
  static_assert(vd8bits == 0 && vd16bits == 1 && vd24bits == 2);
  static_assert(caNone == 0 && caPreview == 1 && caOverlay == 2);
}

TEST_F(LumipicQtApi, PropertiesSetByNameNotifyOncePerChange) {
  struct Case {
    const char* property;
    QVariant value;      // written through setProperty, by name where it is an enumeration
    QVariant back;       // what the property reads afterwards
    const char* signal;  // its change signal
  };
  // Enumerations are written as text and read back as typed values, so the conversion by name is
  // tested too. The signal signatures are matched as text, which is why they carry the Lumipic
  // scope.
  const Case cases[] = {
      {"Depth", "vd16bits", QVariant::fromValue(vd16bits),
       SIGNAL(DepthChanged(Lumipic::TLMPVideoBits))},
      {"Depth", "vd8bits", QVariant::fromValue(vd8bits),
       SIGNAL(DepthChanged(Lumipic::TLMPVideoBits))},
      {"ConnectAs", "caNone", QVariant::fromValue(caNone),
       SIGNAL(ConnectAsChanged(Lumipic::TLMPConnectAs))},
      {"ConnectAs", "caOverlay", QVariant::fromValue(caOverlay),
       SIGNAL(ConnectAsChanged(Lumipic::TLMPConnectAs))},
      {"Fps", 30, 30, SIGNAL(FpsChanged(int))},
      {"OkToCapture", false, false, SIGNAL(OkToCaptureChanged(bool))},
      {"CaptureAudio", false, false, SIGNAL(CaptureAudioChanged(bool))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // A new control for each case starts from the defaults, so the first write is a real change.
    // Each value in the table must therefore differ from its property's default.
    TLumipic control;
    QSignalSpy changed(&control, c.signal);
    EXPECT_TRUE(control.setProperty(c.property, c.value));
    EXPECT_EQ(control.property(c.property), c.back);
    // Asserted because the next line reads the first entry, which does not exist if no signal
    // came.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0], c.back);
    // The same value again is no change.
    EXPECT_TRUE(control.setProperty(c.property, c.value));
    EXPECT_EQ(changed.count(), 1);
    // A reset to the default is one.
    Property(c.property).reset(&control);
    // For Fps the sequence is 15 to 30, 30 again, then back to 15: two changes and two signals,
    // with the repeated write adding none.
    EXPECT_EQ(changed.count(), 2);
  }
  // A name that is not a member is refused and changes nothing.
  TLumipic control;
  QSignalSpy changed(&control, &TLumipic::DepthChanged);
  EXPECT_FALSE(control.setProperty("Depth", "vd32bits"));
  EXPECT_EQ(control.Depth(), vd24bits);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(LumipicQtApi, OnFrameWriteNotifiesUnlessNothingChanges) {
  TLumipic control;
  QSignalSpy changed(&control, &TLumipic::OnFrameChanged);
  // Writing an unassigned event over an unassigned one changes nothing. The two later writes each
  // switch between assigned and unassigned, so each is told.
  control.setOnFrame(TOnFrameEvent());
  EXPECT_EQ(changed.count(), 0);
  control.setOnFrame(TOnFrameEvent(nullptr, [](TObject*, std::int32_t, PVideoHdr) {}));
  EXPECT_EQ(changed.count(), 1);
  control.resetOnFrame();
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(LumipicQtApi, OperationsAreInvokableByName) {
  TLumipic control;
  control.setConnectAs(caNone);
  // The return value only says that a method with this name and these arguments was found and
  // called. What the call did has to be read from the control afterwards.
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "Connect", Q_ARG(int, 0)));
  EXPECT_TRUE(control.Connected());
  bool connected = false;
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "Connected", Q_RETURN_ARG(bool, connected)));
  EXPECT_TRUE(connected);

  MessageLog log;
  // Starts as true so that the false from StopCapture can only have come from the call itself.
  bool answer = true;
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "SetPreview", Q_ARG(bool, true)));
  // The operation must reach the capture window as exactly one message.
  EXPECT_EQ(log.Only(WM_CAP_SET_PREVIEW).size(), 1u);
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "StopCapture", Q_RETURN_ARG(bool, answer)));
  EXPECT_FALSE(answer);  // nothing is recording
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "CopyToClipboard", Q_RETURN_ARG(bool, answer)));
  EXPECT_TRUE(answer);
  // Queued, as from another part of the application: runs on the next turn of the loop.
  ASSERT_TRUE(QMetaObject::invokeMethod(&control, "Disconnect", Qt::QueuedConnection));
  EXPECT_TRUE(control.Connected());
  QCoreApplication::processEvents();
  EXPECT_FALSE(control.Connected());

  // The dialog operations are looked up but not called. The signatures are in Qt's normalised
  // form, in which a const reference to QString reads as plain QString; a method that is not found
  // gives -1.
  for (const char* method :
       {"Connect(int)", "ConnectDriver(int)", "Disconnect()", "SetPreview(bool)",
        "SetOverlay(bool)", "SetScale(bool)", "StartCapture(QString)", "StopCapture()",
        "DlgVideoCompression()", "DlgVideoDisplay()", "DlgVideoFormat()", "DlgVideoSource()",
        "CopyToClipboard()", "VFWVersion()"}) {
    EXPECT_GE(TLumipic::staticMetaObject.indexOfMethod(method), 0) << method;
  }
}

}  // namespace
