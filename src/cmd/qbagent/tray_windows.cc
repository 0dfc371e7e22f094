// The tray command's platform parts on Windows.
#include <windows.h>

#include <mutex>

#include "base/file.h"
#include "base/win_strings.h"
#include "cmd/qbagent/tray_desktop.h"

namespace qb::cmd {

using base::Error;

namespace {

class HandleLogFile : public LogFile {
 public:
  explicit HandleLogFile(HANDLE h) : h_(h) {}
  ~HandleLogFile() override { Close(); }
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return Error::New("write: file already closed");
    while (!bytes.empty()) {
      DWORD n = 0;
      DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
      if (!WriteFile(h_, bytes.data(), chunk, &n, nullptr)) {
        return base::WinError("write", GetLastError());
      }
      bytes.remove_prefix(n);
    }
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::mutex mu_;
  HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> openAppend(const std::string& path, int) {
  auto wpath = base::ToWide(path);
  if (!wpath.ok()) return Error::Wrap("open " + path, wpath.error());
  // FILE_APPEND_DATA alone: every write lands at the end of the file.
  HANDLE h = CreateFileW(wpath->c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::WinError("open " + path, GetLastError());
  return std::unique_ptr<LogFile>(std::make_unique<HandleLogFile>(h));
}

bool acquireTraySingleton() {
  // The handle is never closed: the name stays taken until the process ends.
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\QuillbridgeAgentTray");
  return h != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace qb::cmd
