// The Windows notification-area icon. A hidden window on the thread that
// calls Run owns the icon and shows the menu; other threads only change the
// menu model under a lock and post the window a note to refresh the icon,
// so they never wait for the window's thread. Windows menus have no
// tooltips of their own: a tracking tooltip beside the highlighted item shows
// an item's tooltip while the menu is open.
#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "base/win_strings.h"
#include "tray/icon_windows.h"
#include "tray/menu.h"
#include "tray/menu_text.h"
#include "tray/notify_icon_windows.h"

namespace qb::tray {

namespace {

constexpr wchar_t kWindowClass[] = L"QuillbridgeAgentTray";
constexpr UINT kIconID = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;   // from the shell: a mouse event on the icon
constexpr UINT kRefreshMessage = WM_APP + 2;  // from us: the tooltip or icon changed
constexpr UINT_PTR kRetryTimer = 1;           // the shell did not take the icon yet
constexpr UINT kRetryMs = 5000;

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using ScopedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

std::wstring wide(const std::string& s) {
  auto w = base::ToWide(s);
  return w.ok() ? *w : std::wstring();
}

class WinTray : public MenuTray {
 public:
  base::Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) override {
    onClick_ = std::move(onClick);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return base::WinError("RegisterClassEx", GetLastError());
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Quillbridge Agent", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, inst, this);
    if (!hwnd) return base::WinError("CreateWindowEx", GetLastError());
    // A tray started elevated would not hear from a restarted Explorer,
    // which runs with less: the message is let through.
    ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    createItemTip(hwnd, inst);
    {
      base::MutexLock lock(mu_);
      hwnd_ = hwnd;
      if (quit_) {
        DestroyWindow(hwnd);
        hwnd_ = nullptr;
        return base::Error();
      }
    }
    // Without a shell yet (early at sign-in) this fails; the retry timer or
    // TaskbarCreated adds the icon once the shell is up.
    showIcon();
    onReady();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return base::Error();
  }

  void Quit() override {
    base::MutexLock lock(mu_);
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void SetTooltip(const std::string& text) override {
    base::MutexLock lock(mu_);
    tooltip_ = wide(text);
    postRefreshLocked();
  }

  void SetIcon(const Canvas& image) override {
    base::MutexLock lock(mu_);
    image_ = image;
    postRefreshLocked();
  }

 private:
  void postRefreshLocked() REQUIRES(mu_) {
    if (hwnd_) PostMessageW(hwnd_, kRefreshMessage, 0, 0);
  }

  // Window thread only from here on.
  NOTIFYICONDATAW notifyData() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kNotifyMessage;
    std::optional<Canvas> image;
    {
      base::MutexLock lock(mu_);
      wcsncpy(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
      image = image_;
    }
    if (image && image != shownImage_) {
      SIZE size = smallIconSize();
      ScopedIcon icon = IconFromCanvas(*image, size.cx, size.cy);
      if (icon) {
        icon_ = std::move(icon);
        shownImage_ = std::move(image);
      }
    }
    if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_.get();
    }
    return nid;
  }

  // The notification area's icon size at the DPI of the window's monitor
  // (the program is per-monitor DPI aware), where Windows can say.
  SIZE smallIconSize() {
    using DpiForWindow = UINT(WINAPI*)(HWND);
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    // Windows 10 1607 and later.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto dpiFor = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
    auto metricsFor = reinterpret_cast<MetricsForDpi>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
    UINT dpi = dpiFor ? dpiFor(hwnd_) : 0;
    if (dpi != 0 && metricsFor) {
      return {metricsFor(SM_CXSMICON, dpi), metricsFor(SM_CYSMICON, dpi)};
    }
    return {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)};
  }

  void showIcon() {
    if (notify_.Show(notifyData())) {
      KillTimer(hwnd_, kRetryTimer);
    } else {
      SetTimer(hwnd_, kRetryTimer, kRetryMs, nullptr);
    }
  }

  void removeIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    notify_.Remove(nid);
  }

  void showMenu() {
    ScopedMenu menu(CreatePopupMenu());
    if (!menu) return;
    {
      base::MutexLock lock(mu_);
      const auto& items = itemsLocked();
      for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& it = items[i];
        if (it.hidden) continue;
        if (it.separator) {
          AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
          continue;
        }
        UINT flags = MF_STRING | (it.disabled ? MF_GRAYED : 0) | (it.checked ? MF_CHECKED : 0);
        AppendMenuW(menu.get(), flags, i + 1, wide(EscapeMenuMnemonics(it.title)).c_str());
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without this the menu does not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd_);
    // Notifications stay on: WM_MENUSELECT says which item is highlighted.
    // TPM_RETURNCMD keeps the choice out of WM_COMMAND.
    UINT cmd = static_cast<UINT>(
        TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr));
    hideItemTip();
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (cmd == 0) return;
    bool enabled;
    {
      base::MutexLock lock(mu_);
      const MenuItem* it = itemLocked(static_cast<ItemID>(cmd));
      enabled = it && it->Clickable();
    }
    if (enabled && onClick_) onClick_(static_cast<ItemID>(cmd));
  }

  TTTOOLINFOW itemTipTool(const wchar_t* text) {
    TTTOOLINFOW ti{};
    // The size every comctl32 version takes, with or without a v6 manifest.
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.uFlags = TTF_TRACK;
    ti.hwnd = hwnd_;
    ti.uId = 1;
    ti.lpszText = const_cast<wchar_t*>(text);
    return ti;
  }

  void createItemTip(HWND owner, HINSTANCE inst) {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    itemTip_ = CreateWindowExW(
        WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, inst, nullptr);
    if (!itemTip_) return;  // menus then just show no tooltips
    TTTOOLINFOW ti = itemTipTool(L"");
    ti.hwnd = owner;
    SendMessageW(itemTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(itemTip_, TTM_SETMAXTIPWIDTH, 0, 480);
  }

  void hideItemTip() {
    if (!itemTip_) return;
    TTTOOLINFOW ti = itemTipTool(L"");
    SendMessageW(itemTip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  }

  // WM_MENUSELECT: the tooltip of the highlighted item beside it, to the right
  // of the menu or, where the screen ends, to its left.
  void showItemTip(HMENU menu, UINT id, UINT flags) {
    if (!itemTip_) return;
    std::wstring text;
    if (menu && flags != 0xFFFF && !(flags & (MF_POPUP | MF_SEPARATOR))) {
      base::MutexLock lock(mu_);
      if (const MenuItem* it = itemLocked(static_cast<ItemID>(id))) text = wide(it->tooltip);
    }
    RECT item{};
    bool placed = false;
    for (int pos = 0, n = text.empty() ? 0 : GetMenuItemCount(menu); pos < n; ++pos) {
      if (GetMenuItemID(menu, pos) == id) {
        placed = GetMenuItemRect(hwnd_, menu, pos, &item) != FALSE;
        break;
      }
    }
    if (!placed) {
      hideItemTip();
      return;
    }
    TTTOOLINFOW ti = itemTipTool(text.c_str());
    SendMessageW(itemTip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    auto bubble = static_cast<DWORD>(
        SendMessageW(itemTip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti)));
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(MonitorFromRect(&item, MONITOR_DEFAULTTONEAREST), &mi);
    int x = item.right + 2;
    if (x + LOWORD(bubble) > mi.rcWork.right) x = item.left - 2 - LOWORD(bubble);
    SendMessageW(itemTip_, TTM_TRACKPOSITION, 0, MAKELPARAM(x, item.top));
    SendMessageW(itemTip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      notify_.Forget();
      // Explorer restarts when the scaling changes, too.
      shownImage_.reset();
      showIcon();
      return 0;
    }
    switch (msg) {
      case kNotifyMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            showMenu();
            break;
        }
        return 0;
      case kRefreshMessage:
        showIcon();
        return 0;
      case WM_TIMER:
        if (wp == kRetryTimer) showIcon();
        return 0;
      case WM_DPICHANGED:
      case WM_DISPLAYCHANGE:
        // The icon is drawn again at the new size.
        shownImage_.reset();
        showIcon();
        return 0;
      case WM_MENUSELECT:
        showItemTip(reinterpret_cast<HMENU>(lp), LOWORD(wp), HIWORD(wp));
        return 0;
      case WM_DESTROY: {
        removeIcon();
        base::MutexLock lock(mu_);
        hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwndKnown(hwnd)) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  // During CreateWindowEx the handle is not yet stored.
  bool hwndKnown(HWND hwnd) {
    base::MutexLock lock(mu_);
    return hwnd_ == hwnd;
  }

  // Guarded by mu_, with the menu. hwnd_ is written under it by the window
  // thread, which alone reads it without.
  HWND hwnd_ = nullptr;
  bool quit_ GUARDED_BY(mu_) = false;
  std::wstring tooltip_ GUARDED_BY(mu_);
  std::optional<Canvas> image_ GUARDED_BY(mu_);

  // Window thread only.
  std::function<void(ItemID)> onClick_;
  UINT taskbarCreated_ = 0;
  NotifyIcon notify_{[](DWORD message, NOTIFYICONDATAW* data) {
    return Shell_NotifyIconW(message, data) != FALSE;
  }};
  std::optional<Canvas> shownImage_;
  ScopedIcon icon_;
  HWND itemTip_ = nullptr;  // owned by the tray window, destroyed with it
};

// Percent-encodes what a URL may not hold literally, so the address reaches
// the handler as one argument that needs no quoting.
std::wstring urlArgument(const std::string& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string safe;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
        c == '{' || c == '}' || c == '|' || c == '\\') {
      safe += '%';
      safe += kHex[c >> 4];
      safe += kHex[c & 15];
    } else {
      safe += static_cast<char>(c);
    }
  }
  return wide(safe);
}

}  // namespace

std::unique_ptr<Tray> NewPlatformTray() {
  return std::make_unique<WinTray>();
}

void openBrowser(const std::string& url) {
  // rundll32 from the system folder, never one found on the search path.
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring exe = std::wstring(sys, n) + L"\\rundll32.exe";
  std::wstring cmd = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + urlArgument(url);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace qb::tray
