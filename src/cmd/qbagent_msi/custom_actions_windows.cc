// qbagent-msi.dll: the custom actions of the Windows Installer package
// (packaging/windows/qbagent.wxs). Windows Installer loads it into its
// custom action server and calls each entry point on one thread; deferred
// actions run as LocalSystem, outside any user's session.
//
// What the package's own tables cannot do lives here: securing the data
// folder and setting the service's recovery actions (`qbagent-service
// install`), enrolling with the administrator's token without putting the
// token on a command line (`qbagent enroll -token -`, the token written to
// its standard input), starting the service only once it has an enrollment,
// and deleting the data folder on request.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "base/scope.h"

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

const wchar_t kServiceName[] = L"QuillbridgeAgent";

// A line in the installer's log (/l*v), never a message box.
void logLine(MSIHANDLE session, const std::wstring& text) {
  MSIHANDLE record = MsiCreateRecord(0);
  if (!record) return;
  qb::base::ScopeExit close([&] { MsiCloseHandle(record); });
  MsiRecordSetStringW(record, 0, (L"qbagent-msi: " + text).c_str());
  MsiProcessMessage(session, INSTALLMESSAGE_INFO, record);
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring errorText(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring out = text ? text : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r')) out.pop_back();
  return out;
}

std::wstring property(MSIHANDLE session, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(session, name, empty, &size) != ERROR_MORE_DATA) return L"";
  std::wstring value(++size, L'\0');
  if (MsiGetPropertyW(session, name, value.data(), &size) != ERROR_SUCCESS) return L"";
  value.resize(size);
  return value;
}

// %ProgramData%\Quillbridge, where the service keeps its enrollment and logs.
std::wstring dataDir() {
  wchar_t* path = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) return L"";
  std::wstring dir = std::wstring(path) + L"\\Quillbridge";
  CoTaskMemFree(path);
  return dir;
}

bool fileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs `commandLine` without a window, writing `input` to its standard input,
// and copies what it prints into the log. The exit code, or ~0 when it could
// not be started. `input` (the token) is written to a pipe: it appears on no
// command line and in no file.
DWORD run(MSIHANDLE session, std::wstring commandLine, const std::string& input) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return ~DWORD{0};
  Handle childIn(inRead), ourIn(inWrite);
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return ~DWORD{0};
  Handle ourOut(outRead), childOut(outWrite);
  // Our ends stay ours: an inherited write end would keep the child's
  // output open after it ends.
  SetHandleInformation(ourIn.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(ourOut.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn.get();
  startup.hStdOutput = childOut.get();
  startup.hStdError = childOut.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    logLine(session, L"cannot start " + commandLine + L": " + errorText(GetLastError()));
    return ~DWORD{0};
  }
  Handle child(process.hProcess), thread(process.hThread);
  childIn.reset();
  childOut.reset();

  DWORD written = 0;
  if (!input.empty()) {
    WriteFile(ourIn.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }
  ourIn.reset();
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(ourOut.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
  WaitForSingleObject(child.get(), INFINITE);
  DWORD exitCode = ~DWORD{0};
  GetExitCodeProcess(child.get(), &exitCode);
  if (!output.empty()) {
    std::wstring wide = widen(output);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    logLine(session, wide);
  }
  return exitCode;
}

std::wstring quoted(const std::wstring& s) {
  return L"\"" + s + L"\"";
}

// Starts the service and returns at once: the service reports its own
// progress, and a failure after the start is its log's to tell.
DWORD startService(MSIHANDLE session) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(manager ? OpenServiceW(manager.get(), kServiceName, SERVICE_START) : nullptr);
  if (!service || (!StartServiceW(service.get(), 0, nullptr) &&
                   GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)) {
    logLine(session, L"cannot start the QuillbridgeAgent service: " + errorText(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Deferred, as LocalSystem, after the service is registered. CustomActionData:
// "<install folder>|<SERVER>|<TOKEN>" (the token last: it may hold anything).
extern "C" __declspec(dllexport) UINT __stdcall ConfigureService(MSIHANDLE session) {
  std::wstring data = property(session, L"CustomActionData");
  const size_t first = data.find(L'|');
  const size_t second = first == std::wstring::npos ? first : data.find(L'|', first + 1);
  if (second == std::wstring::npos) {
    logLine(session, L"malformed CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  std::wstring folder = data.substr(0, first);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  const std::wstring server = data.substr(first + 1, second - first - 1);
  const std::wstring token = data.substr(second + 1);
  const std::wstring config = dataDir() + L"\\agent.json";
  const std::wstring secure = quoted(folder + L"qbagent-service.exe") + L" install";

  // The folder is secured (or refused, when someone else made it) before an
  // enrollment is written into it.
  if (DWORD rc = run(session, secure, ""); rc != 0) {
    logLine(session, L"qbagent-service install failed (" + std::to_wstring(rc) + L")");
    return ERROR_INSTALL_FAILURE;
  }
  if (!token.empty()) {
    if (fileExists(config)) {
      logLine(session, L"already enrolled: " + config + L" is kept and TOKEN is not used");
    } else {
      std::wstring enroll =
          quoted(folder + L"qbagent.exe") + L" enroll -token - -config " + quoted(config);
      if (!server.empty()) enroll += L" -server " + quoted(server);
      DWORD rc = run(session, enroll, narrow(token) + "\n");
      if (rc != 0) {
        logLine(session, L"enrollment failed (" + std::to_wstring(rc) + L")");
        return ERROR_INSTALL_FAILURE;
      }
      // The new file is brought under the folder's access list (and the
      // service's account, if it has one, let in).
      if (run(session, secure, "") != 0) return ERROR_INSTALL_FAILURE;
    }
  }
  // Not enrolled: the service would only stop again for want of an
  // enrollment. It starts at the next boot, or by hand, once there is one.
  if (!fileExists(config)) {
    logLine(session, L"not enrolled: the service is registered and not started");
    return ERROR_SUCCESS;
  }
  return startService(session);
}

// Deferred, as LocalSystem, on an uninstall with PURGE=1: the enrollment, the
// job ledger and the logs.
extern "C" __declspec(dllexport) UINT __stdcall PurgeData(MSIHANDLE session) {
  const std::wstring dir = dataDir();
  if (dir.empty()) return ERROR_SUCCESS;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(dir), ec);
  if (ec) {
    logLine(session, L"cannot delete " + dir + L": " + widen(ec.message()));
  }
  return ERROR_SUCCESS;
}
