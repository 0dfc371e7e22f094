// The real program in desktop mode, as the desktop starts it: the icon comes
// up in the notification area, a console interrupt ends it, a second tray
// and an autostart with "Start at login" off end at once. Windows only.
#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/win_strings.h"
#include "support/temp_dir.h"

namespace qb::tray {
namespace {

constexpr wchar_t kWindowClass[] = L"QuillbridgeAgentTray";

// The build path as Wine shows it to Windows programs.
std::wstring exePath() {
  std::string p = QB_AGENT_EXE;
  if (!p.empty() && p[0] == '/') {
    for (char& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return base::ToWide(p).value();
}

struct Child {
  PROCESS_INFORMATION pi{};
  ~Child() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  // The exit code, or nothing when it is still running after `ms`.
  std::optional<DWORD> Wait(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

BOOL WINAPI survive(DWORD) {
  return TRUE;
}

class TrayProcessTest : public ::testing::Test {
 protected:
  qb::testing::TempDir home;

  void SetUp() override {
    // The child shares our console, so that a console interrupt can reach it.
    FreeConsole();
    AllocConsole();
    // This process survives the interrupt it sends. (A handler, not the
    // ignore flag: children would inherit that.)
    SetConsoleCtrlHandler(survive, TRUE);
    SetEnvironmentVariableW(L"AppData", base::ToWide(home.Join("roaming")).value().c_str());
    SetEnvironmentVariableW(L"LocalAppData", base::ToWide(home.Join("local")).value().c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge");
  }
  void TearDown() override {
    SetConsoleCtrlHandler(survive, FALSE);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge");
  }

  // Ctrl+C on the shared console, as a user in the terminal would press it.
  static bool interrupt() { return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE; }

  std::unique_ptr<Child> start(const std::wstring& args) {
    auto c = std::make_unique<Child>();
    std::wstring cmd = L"\"" + exePath() + L"\" tray -update-url= " + args;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // No standard handles: like a start from a terminal, the tray then
    // attaches to our console.
    si.dwFlags = STARTF_USESTDHANDLES;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &c->pi)) {
      ADD_FAILURE() << "CreateProcess: " << GetLastError();
      c->pi = {};
    }
    return c;
  }

  // The open popup menu (window class "#32768") of process `pid`.
  static HWND waitForMenu(DWORD pid) {
    for (int i = 0; i < 300; ++i) {
      for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
           w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid && IsWindowVisible(w)) return w;
      }
      Sleep(100);
    }
    return nullptr;
  }

  // A right click on the icon, as the shell reports it, opens the menu.
  static void openMenu(const Child& tray, HWND* hwnd, HWND* menu) {
    *hwnd = waitForIcon();
    ASSERT_TRUE(*hwnd) << "no tray icon";
    ASSERT_TRUE(PostMessageW(*hwnd, WM_APP + 1, 1, WM_RBUTTONUP));
    *menu = waitForMenu(tray.pi.dwProcessId);
    ASSERT_TRUE(*menu) << "the menu did not open";
  }

  // Keys go to the open menu itself, so they cannot land in another window
  // or too early.
  static void press(HWND menu, WPARAM key) {
    PostMessageW(menu, WM_KEYDOWN, key, 1);
    PostMessageW(menu, WM_KEYUP, key, 0xC0000001);
  }

  // Whether the notification area holds the tray's icon: changing the tooltip
  // of an icon that does not exist fails.
  static bool iconShown(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Quillbridge Agent " QB_VERSION_W);
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  }

  // The tray's window once its icon is up; nullptr after 30 s.
  static HWND waitForIcon() {
    for (int i = 0; i < 300; ++i) {
      HWND hwnd = FindWindowW(kWindowClass, nullptr);
      if (hwnd && iconShown(hwnd)) return hwnd;
      Sleep(100);
    }
    return nullptr;
  }
};

TEST_F(TrayProcessTest, ShowsTheIconAndQuitsOnInterrupt) {
  auto tray = start(L"-config \"" + base::ToWide(home.Join("agent.json")).value() + L"\"");
  HWND hwnd = waitForIcon();
  ASSERT_TRUE(hwnd) << "no tray icon";
  ASSERT_TRUE(interrupt());
  auto code = tray->Wait(30000);
  ASSERT_TRUE(code) << "the tray did not quit";
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(iconShown(hwnd)) << "the icon is removed";
}

TEST_F(TrayProcessTest, ASecondTrayEndsAtOnce) {
  auto first = start(L"-config \"" + base::ToWide(home.Join("agent.json")).value() + L"\"");
  HWND hwnd = waitForIcon();
  ASSERT_TRUE(hwnd);
  auto second = start(L"");
  auto code = second->Wait(30000);
  ASSERT_TRUE(code) << "the second tray kept running";
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(first->Wait(0)) << "the first tray is untouched";
  EXPECT_EQ(FindWindowExW(nullptr, hwnd, kWindowClass, nullptr), nullptr) << "one tray window";
  ASSERT_TRUE(interrupt());
  EXPECT_TRUE(first->Wait(30000));
}

TEST_F(TrayProcessTest, QuitFromTheMenu) {
  auto tray = start(L"-config \"" + base::ToWide(home.Join("agent.json")).value() + L"\"");
  HWND hwnd = nullptr, menu = nullptr;
  ASSERT_NO_FATAL_FAILURE(openMenu(*tray, &hwnd, &menu));
  // Up selects the menu's last entry, "Quit", and Enter chooses it.
  for (WPARAM key : {VK_UP, VK_RETURN}) press(menu, key);
  std::optional<DWORD> code = tray->Wait(30000);
  ASSERT_TRUE(code) << "Quit from the menu did not end the tray";
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(iconShown(hwnd));
}

TEST_F(TrayProcessTest, AHighlightedItemShowsItsTooltip) {
  auto tray = start(L"-config \"" + base::ToWide(home.Join("agent.json")).value() + L"\"");
  HWND hwnd = nullptr, menu = nullptr;
  ASSERT_NO_FATAL_FAILURE(openMenu(*tray, &hwnd, &menu));
  // From the bottom: "Quit", "Start at login", "Open dashboard".
  for (int i = 0; i < 3; ++i) press(menu, VK_UP);
  std::wstring shown;
  for (int i = 0; i < 100 && shown != QB_DASHBOARD_URL_W; ++i) {
    Sleep(100);
    for (HWND w = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); w;
         w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner != tray->pi.dwProcessId || !IsWindowVisible(w)) continue;
      wchar_t text[256] = {};
      SendMessageW(w, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
      shown = text;
    }
  }
  EXPECT_EQ(shown, QB_DASHBOARD_URL_W);
  press(menu, VK_ESCAPE);
  ASSERT_TRUE(interrupt());
  EXPECT_TRUE(tray->Wait(30000));
}

TEST_F(TrayProcessTest, AutostartHonoursStartAtLogin) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quillbridge\\Agent", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD off = 0;
  RegSetValueExW(key, L"StartAtLogin", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4);
  RegCloseKey(key);
  auto quiet = start(L"-autostart");
  auto code = quiet->Wait(30000);
  ASSERT_TRUE(code) << "autostart with the preference off kept running";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);

  // Absent, the preference is on: the tray starts.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge");
  auto tray =
      start(L"-autostart -config \"" + base::ToWide(home.Join("agent.json")).value() + L"\"");
  ASSERT_TRUE(waitForIcon());
  ASSERT_TRUE(interrupt());
  EXPECT_TRUE(tray->Wait(30000));
}

}  // namespace
}  // namespace qb::tray
