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
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/win_strings.h"
#include "tray/menu_text.h"
#include "tray/tray.h"

namespace qb::tray {

namespace {

constexpr wchar_t kWindowClass[] = L"QuillbridgeAgentTray";
constexpr UINT kIconID = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;   // from the shell: a mouse event on the icon
constexpr UINT kRefreshMessage = WM_APP + 2;  // from us: the tooltip or icon changed

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using ScopedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct MenuDeleter {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using ScopedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

uint32_t readLE32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The first image of an ICO file as an icon of the small-icon size.
ScopedIcon iconFromICO(const std::string& ico) {
  if (ico.size() < 22) return nullptr;
  uint32_t size = readLE32(ico, 14), offset = readLE32(ico, 18);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return ScopedIcon(CreateIconFromResourceEx(bits, size, TRUE, 0x00030000,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

std::wstring wide(const std::string& s) {
  auto w = base::ToWide(s);
  return w.ok() ? *w : std::wstring();
}

class WinTray : public Tray {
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
    createItemTip(hwnd, inst);
    {
      std::lock_guard<std::mutex> lock(mu_);
      hwnd_ = hwnd;
      if (quit_) {
        DestroyWindow(hwnd);
        hwnd_ = nullptr;
        return base::Error();
      }
    }
    // Without a shell yet (early at sign-in) this fails; TaskbarCreated adds
    // the icon once the shell is up.
    addIcon();
    onReady();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return base::Error();
  }

  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void SetTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = wide(text);
    postRefreshLocked();
  }

  void SetIcon(const std::string& ico) override {
    std::lock_guard<std::mutex> lock(mu_);
    ico_ = ico;
    postRefreshLocked();
  }

  ItemID AddItem(const std::string& title, const std::string& tooltip) override {
    return add(MenuItem{wide(EscapeMenuMnemonics(title)), tooltip});
  }
  ItemID AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    MenuItem it{wide(EscapeMenuMnemonics(title)), tooltip};
    it.checked = checked;
    return add(std::move(it));
  }
  void AddSeparator() override {
    MenuItem it;
    it.separator = true;
    add(std::move(it));
  }
  void Disable(ItemID id) override {
    update(id, [](MenuItem& it) { it.disabled = true; });
  }
  void Hide(ItemID id) override {
    update(id, [](MenuItem& it) { it.hidden = true; });
  }
  void SetTitle(ItemID id, const std::string& title) override {
    std::wstring w = wide(EscapeMenuMnemonics(title));
    update(id, [&](MenuItem& it) { it.title = w; });
  }
  void Check(ItemID id) override {
    update(id, [](MenuItem& it) { it.checked = true; });
  }
  void Uncheck(ItemID id) override {
    update(id, [](MenuItem& it) { it.checked = false; });
  }
  bool Checked(ItemID id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return valid(id) && items_[id - 1].checked;
  }

 private:
  struct MenuItem {
    std::wstring title;
    std::string tooltip;  // shown beside the item while it is highlighted
    bool separator = false;
    bool disabled = false;
    bool hidden = false;
    bool checked = false;
  };

  ItemID add(MenuItem it) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(it));
    return static_cast<ItemID>(items_.size());
  }
  template <class F>
  void update(ItemID id, F f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (valid(id)) f(items_[id - 1]);
  }
  bool valid(ItemID id) const { return id >= 1 && static_cast<size_t>(id) <= items_.size(); }

  void postRefreshLocked() {
    if (hwnd_) PostMessageW(hwnd_, kRefreshMessage, 0, 0);
  }

  // Window thread only from here on.
  NOTIFYICONDATAW notifyData(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = flags | NIF_TIP;
    nid.uCallbackMessage = kNotifyMessage;
    std::string ico;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wcsncpy(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
      ico = ico_;
    }
    if (ico != shownICO_) {
      ScopedIcon icon = iconFromICO(ico);
      if (icon) {
        icon_ = std::move(icon);
        shownICO_ = ico;
      }
    }
    if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_.get();
    }
    return nid;
  }

  void addIcon() {
    NOTIFYICONDATAW nid = notifyData(NIF_MESSAGE);
    iconAdded_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void refreshIcon() {
    if (!iconAdded_) {
      addIcon();
      return;
    }
    NOTIFYICONDATAW nid = notifyData(0);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void removeIcon() {
    if (!iconAdded_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconAdded_ = false;
  }

  void showMenu() {
    ScopedMenu menu(CreatePopupMenu());
    if (!menu) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        const MenuItem& it = items_[i];
        if (it.hidden) continue;
        if (it.separator) {
          AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
          continue;
        }
        UINT flags = MF_STRING | (it.disabled ? MF_GRAYED : 0) | (it.checked ? MF_CHECKED : 0);
        AppendMenuW(menu.get(), flags, i + 1, it.title.c_str());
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
      std::lock_guard<std::mutex> lock(mu_);
      ItemID id = static_cast<ItemID>(cmd);
      enabled = valid(id) && !items_[id - 1].disabled && !items_[id - 1].hidden &&
                !items_[id - 1].separator;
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
      std::lock_guard<std::mutex> lock(mu_);
      if (valid(static_cast<ItemID>(id))) text = wide(items_[id - 1].tooltip);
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
      iconAdded_ = false;
      addIcon();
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
        refreshIcon();
        return 0;
      case WM_MENUSELECT:
        showItemTip(reinterpret_cast<HMENU>(lp), LOWORD(wp), HIWORD(wp));
        return 0;
      case WM_DESTROY: {
        removeIcon();
        std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
    return hwnd_ == hwnd;
  }

  std::mutex mu_;  // guards the fields below up to ico_
  HWND hwnd_ = nullptr;
  bool quit_ = false;
  std::vector<MenuItem> items_;
  std::wstring tooltip_;
  std::string ico_;

  // Window thread only.
  std::function<void(ItemID)> onClick_;
  UINT taskbarCreated_ = 0;
  bool iconAdded_ = false;
  std::string shownICO_;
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
