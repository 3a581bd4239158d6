/*
 * Checks that each capture function in a table sends one window message with the expected number
 * and parameters, and that the window's answer comes back as the result. Rows() holds the calls
 * beside what they must send; one test runs them against a live RecordingWindow, another against
 * handles that name no window. The other tests pin the message numbers, the header SetVideoFormat
 * sends and the length limit on capture file names.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <cstring>
#include <functional>
#include <string>

#include "control/capture_messages.h"
#include "fixtures.h"

namespace {

// A window that records each request with what lParam points to, and answers `answer`.
class RecordingWindow : public WindowObject {
 public:
  QWidget* Widget() override { return &widget; }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    last = {message, wParam, lParam};
    ++count;
    // The header is copied while the message is handled, because its address need not stay good
    // after the sending function returns.
    if (message == WM_CAP_SET_VIDEOFORMAT && lParam) {
      std::memcpy(&header, reinterpret_cast<const void*>(lParam), sizeof header);
    }
    // Assigning from a char pointer reads up to the terminating zero, so name holds the right text
    // only if the sender terminated it.
    if (message == WM_CAP_FILE_SET_CAPTURE_FILE && lParam) {
      name = reinterpret_cast<const char*>(lParam);
    }
    return answer;
  }
  struct {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  } last;
  QWidget widget;
  int count = 0;
  LRESULT answer = 1;
  BITMAPINFOHEADER header{};
  std::string name;
};

// The rows compare the addresses of these two callbacks; RecordingWindow never calls them.
LRESULT FrameProc(HWND, LPVIDEOHDR) { return TRUE; }
LRESULT YieldProc(HWND) { return TRUE; }

// A marker for rows whose address cannot be named in the table; it is never compared with a
// received lParam.
constexpr LPARAM kAnyAddress = -1;  // lParam must be a non-null address

// One call and the message it must produce. Results are converted to LRESULT so that functions
// with different return types fit one signature and compare with 0 alike.
struct Row {
  const char* function;
  std::function<LRESULT(HWND)> call;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// At namespace scope, so that the table can hold the same addresses that the calls pass.
CAPTUREPARMS parms;
char formatBuffer[64];

// Built on first use and shared by two tests. 0x123456789ab needs more than 32 bits, so user data
// cut to a DWORD on the way would not match. capSetCallbackOnFrame with nullptr must still send
// its message, with lParam 0. SetVideoFormat carries 40 in wParam, the size of a BITMAPINFOHEADER.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"capSetCallbackOnYield", [](HWND h) { return capSetCallbackOnYield(h, YieldProc); },
       WM_CAP_SET_CALLBACK_YIELD, 0, reinterpret_cast<LPARAM>(&YieldProc)},
      {"capSetCallbackOnFrame", [](HWND h) { return capSetCallbackOnFrame(h, FrameProc); },
       WM_CAP_SET_CALLBACK_FRAME, 0, reinterpret_cast<LPARAM>(&FrameProc)},
      {"capSetCallbackOnFrame(0)", [](HWND h) { return capSetCallbackOnFrame(h, nullptr); },
       WM_CAP_SET_CALLBACK_FRAME, 0, 0},
      {"capGetUserData", [](HWND h) { return capGetUserData(h); }, WM_CAP_GET_USER_DATA, 0, 0},
      {"capSetUserData", [](HWND h) { return LRESULT(capSetUserData(h, LPARAM(0x123456789ab))); },
       WM_CAP_SET_USER_DATA, 0, LPARAM(0x123456789ab)},
      {"capDriverConnect", [](HWND h) { return LRESULT(capDriverConnect(h, 7)); },
       WM_CAP_DRIVER_CONNECT, 7, 0},
      {"capDriverDisconnect", [](HWND h) { return LRESULT(capDriverDisconnect(h)); },
       WM_CAP_DRIVER_DISCONNECT, 0, 0},
      {"capFileSetCaptureFile",
       [](HWND h) { return LRESULT(capFileSetCaptureFile(h, "c:\\a.avi")); },
       WM_CAP_FILE_SET_CAPTURE_FILE, 0, kAnyAddress},
      {"capEditCopy", [](HWND h) { return LRESULT(capEditCopy(h)); }, WM_CAP_EDIT_COPY, 0, 0},
      {"capDlgVideoFormat", [](HWND h) { return LRESULT(capDlgVideoFormat(h)); },
       WM_CAP_DLG_VIDEOFORMAT, 0, 0},
      {"capDlgVideoSource", [](HWND h) { return LRESULT(capDlgVideoSource(h)); },
       WM_CAP_DLG_VIDEOSOURCE, 0, 0},
      {"capDlgVideoDisplay", [](HWND h) { return LRESULT(capDlgVideoDisplay(h)); },
       WM_CAP_DLG_VIDEODISPLAY, 0, 0},
      {"capGetVideoFormat", [](HWND h) { return LRESULT(capGetVideoFormat(h, formatBuffer, 44)); },
       WM_CAP_GET_VIDEOFORMAT, 44, reinterpret_cast<LPARAM>(formatBuffer)},
      {"capGetVideoFormatSize", [](HWND h) { return LRESULT(capGetVideoFormatSize(h)); },
       WM_CAP_GET_VIDEOFORMAT, 0, 0},
      {"SetVideoFormat", [](HWND h) { return LRESULT(SetVideoFormat(h, 24, 160, 120)); },
       WM_CAP_SET_VIDEOFORMAT, 40, kAnyAddress},
      {"capDlgVideoCompression", [](HWND h) { return LRESULT(capDlgVideoCompression(h)); },
       WM_CAP_DLG_VIDEOCOMPRESSION, 0, 0},
      {"capPreview(true)", [](HWND h) { return LRESULT(capPreview(h, true)); }, WM_CAP_SET_PREVIEW,
       1, 0},
      {"capPreview(false)", [](HWND h) { return LRESULT(capPreview(h, false)); },
       WM_CAP_SET_PREVIEW, 0, 0},
      {"capOverlay(true)", [](HWND h) { return LRESULT(capOverlay(h, true)); }, WM_CAP_SET_OVERLAY,
       1, 0},
      {"capOverlay(false)", [](HWND h) { return LRESULT(capOverlay(h, false)); },
       WM_CAP_SET_OVERLAY, 0, 0},
      {"capPreviewRate(66)", [](HWND h) { return LRESULT(capPreviewRate(h, 66)); },
       WM_CAP_SET_PREVIEWRATE, 66, 0},
      {"capPreviewRate(1000)", [](HWND h) { return LRESULT(capPreviewRate(h, 1000)); },
       WM_CAP_SET_PREVIEWRATE, 1000, 0},
      {"capPreviewRate(65535)", [](HWND h) { return LRESULT(capPreviewRate(h, 65535)); },
       WM_CAP_SET_PREVIEWRATE, 65535, 0},
      {"capPreviewScale(true)", [](HWND h) { return LRESULT(capPreviewScale(h, true)); },
       WM_CAP_SET_SCALE, 1, 0},
      {"capPreviewScale(false)", [](HWND h) { return LRESULT(capPreviewScale(h, false)); },
       WM_CAP_SET_SCALE, 0, 0},
      {"capCaptureSequence", [](HWND h) { return LRESULT(capCaptureSequence(h)); }, WM_CAP_SEQUENCE,
       0, 0},
      {"capCaptureSetSetup",
       [](HWND h) { return LRESULT(capCaptureSetSetup(h, &parms, sizeof parms)); },
       WM_CAP_SET_SEQUENCE_SETUP, sizeof(CAPTUREPARMS), reinterpret_cast<LPARAM>(&parms)},
      {"capCaptureGetSetup",
       [](HWND h) { return LRESULT(capCaptureGetSetup(h, &parms, sizeof parms)); },
       WM_CAP_GET_SEQUENCE_SETUP, sizeof(CAPTUREPARMS), reinterpret_cast<LPARAM>(&parms)},
      {"capCaptureStop", [](HWND h) { return LRESULT(capCaptureStop(h)); }, WM_CAP_STOP, 0, 0},
  };
  return rows;
}

// The numbers are spelled out because the table compares messages with the same constants, so a
// changed constant could pass there unnoticed.
TEST(CaptureMessages, MessageNumbers) {
  // The numbers the requests are known by.
  EXPECT_EQ(WM_CAP_SET_CALLBACK_YIELD, 1028u);
  EXPECT_EQ(WM_CAP_SET_CALLBACK_FRAME, 1029u);
  EXPECT_EQ(WM_CAP_GET_USER_DATA, 1032u);
  EXPECT_EQ(WM_CAP_SET_USER_DATA, 1033u);
  EXPECT_EQ(WM_CAP_DRIVER_CONNECT, 1034u);
  EXPECT_EQ(WM_CAP_DRIVER_DISCONNECT, 1035u);
  EXPECT_EQ(WM_CAP_FILE_SET_CAPTURE_FILE, 1044u);
  EXPECT_EQ(WM_CAP_EDIT_COPY, 1054u);
  EXPECT_EQ(WM_CAP_DLG_VIDEOFORMAT, 1065u);
  EXPECT_EQ(WM_CAP_DLG_VIDEOSOURCE, 1066u);
  EXPECT_EQ(WM_CAP_DLG_VIDEODISPLAY, 1067u);
  EXPECT_EQ(WM_CAP_GET_VIDEOFORMAT, 1068u);
  EXPECT_EQ(WM_CAP_SET_VIDEOFORMAT, 1069u);
  EXPECT_EQ(WM_CAP_DLG_VIDEOCOMPRESSION, 1070u);
  EXPECT_EQ(WM_CAP_SET_PREVIEW, 1074u);
  EXPECT_EQ(WM_CAP_SET_OVERLAY, 1075u);
  EXPECT_EQ(WM_CAP_SET_PREVIEWRATE, 1076u);
  EXPECT_EQ(WM_CAP_SET_SCALE, 1077u);
  EXPECT_EQ(WM_CAP_SEQUENCE, 1086u);
  EXPECT_EQ(WM_CAP_SET_SEQUENCE_SETUP, 1088u);
  EXPECT_EQ(WM_CAP_GET_SEQUENCE_SETUP, 1089u);
  EXPECT_EQ(WM_CAP_STOP, 1092u);
}

// Runs each row twice, first with a window that accepts and then with one that refuses, so both
// results are seen to come from the window.
TEST(CaptureMessages, EachFunctionSendsItsRequest) {
  RecordingWindow window;
  const HWND handle = window.Handle();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.function);
    // The refusing call below also counts, so without this reset the second row would start at 2
    // and reach 3 on its first call.
    window.count = 0;
    window.answer = 1;
    EXPECT_NE(row.call(handle), 0);
    // Stops here on a mismatch: if nothing was sent, last would still describe an earlier row's
    // message.
    ASSERT_EQ(window.count, 1);
    EXPECT_EQ(window.last.message, row.message);
    EXPECT_EQ(window.last.wParam, row.wParam);
    if (row.lParam == kAnyAddress) {
      EXPECT_NE(window.last.lParam, 0);
    } else {
      EXPECT_EQ(window.last.lParam, row.lParam);
    }
    window.answer = 0;
    EXPECT_EQ(row.call(handle), 0) << "a refusal must come back false";
  }
}

// A zero handle and a destroyed window's handle must make each call return 0 without reaching
// either recording window.
TEST(CaptureMessages, HandlesThatNameNoWindowGiveFalseAndNothingElse) {
  RecordingWindow destroyed;
  const HWND stale = destroyed.Handle();
  // Only the window goes; the object stays in scope, so its count can still be read at the end.
  ASSERT_EQ(DestroyWindow(stale), TRUE);
  RecordingWindow bystander;
  // Takes its handle after the other was destroyed, so a stale value handed out again would show
  // up as a count here.
  bystander.Handle();
  for (HWND handle : {HWND(0), stale}) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.function);
      EXPECT_EQ(row.call(handle), 0);
    }
  }
  EXPECT_EQ(destroyed.count, 0);
  EXPECT_EQ(bystander.count, 0);
}

TEST(CaptureMessages, SetVideoFormatSendsAFortyByteHeader) {
  RecordingWindow window;
  std::memset(&window.header, 0xff, sizeof window.header);  // poison: unset members show
  ASSERT_TRUE(SetVideoFormat(window.Handle(), 24, 160, 120));
  EXPECT_EQ(window.last.wParam, 40u);
  const BITMAPINFOHEADER& h = window.header;
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 160);
  EXPECT_EQ(h.biHeight, 120);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, BI_RGB);
  // Zero is allowed for BI_RGB, where the size follows from the sides and bit count: 160 x 120 x 3
  // is 57600 bytes.
  EXPECT_EQ(h.biSizeImage, 0u);
  EXPECT_EQ(h.biXPelsPerMeter, 0);
  EXPECT_EQ(h.biYPelsPerMeter, 0);
  EXPECT_EQ(h.biClrUsed, 0u);
  EXPECT_EQ(h.biClrImportant, 0u);
}

// The limit leaves out the terminator: 512 characters are sent whole, 513 are refused.
TEST(CaptureMessages, CaptureFileNameIsCopiedTerminatedUpTo512Bytes) {
  RecordingWindow window;
  const HWND handle = window.Handle();
  const std::string longest(512, 'x');
  ASSERT_TRUE(capFileSetCaptureFile(handle, longest));
  EXPECT_EQ(window.name, longest);
  // The terminator is added even when the caller's text runs on.
  const char unterminated[] = {'a', 'b', 'c', 'd'};
  // The view covers three of the four bytes and no zero follows them, so passing its pointer
  // straight on would not give "abc".
  ASSERT_TRUE(capFileSetCaptureFile(handle, std::string_view(unterminated, 3)));
  EXPECT_EQ(window.name, "abc");
  window.count = 0;
  EXPECT_FALSE(capFileSetCaptureFile(handle, std::string(513, 'y')));
  EXPECT_EQ(window.count, 0) << "a name too long is refused before sending";
}

}  // namespace
