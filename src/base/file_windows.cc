#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/scope.h"
#include "base/win_strings.h"

namespace qb::base {

namespace {
Error pathError(const std::string& op, const std::string& path, DWORD code) {
  return WinError(op + " " + path, code);
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

// How long a replace waits for another program to let go of the file.
constexpr DWORD kReplaceWaitMs = 5000;

// Moves `from` over `to`. Antivirus, the search indexer, a backup tool or
// another qbagent often hold a file open for a moment, without sharing its
// deletion: the move then fails with a sharing violation (or "access
// denied"), and is tried again for up to kReplaceWaitMs before it fails
// saying so.
Error replaceFile(const std::wstring& from, const std::wstring& to, const std::string& what,
                  DWORD flags) {
  DWORD waited = 0;
  for (DWORD pause = 20;; pause = std::min<DWORD>(pause * 2, 500)) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | flags)) return Error();
    DWORD e = GetLastError();
    // "Access denied" is also what a folder or a read-only file in the way
    // gets, which no wait cures.
    const DWORD target = GetFileAttributesW(to.c_str());
    const bool inTheWay = target != INVALID_FILE_ATTRIBUTES &&
                          (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
                      (e == ERROR_ACCESS_DENIED && !inTheWay);
    if (!held) return pathError("rename", what, e);
    if (waited >= kReplaceWaitMs) {
      return WinError("rename " + what + ": another program still held the file after " +
                          std::to_string(kReplaceWaitMs / 1000) + " s",
                      e);
    }
    Sleep(pause);
    waited += pause;
  }
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using ScopedLocal = std::unique_ptr<void, LocalFreer>;

// No bits for group and others: the Windows reading of such a mode is a
// file only the user can reach.
bool isPrivate(int mode) {
  return (mode & 077) == 0;
}

// The calling user's SID as text ("S-1-5-21-...").
Result<std::wstring> userSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return WinError("open process token", GetLastError());
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // TOKEN_USER holds pointers; new[] storage is aligned for them.
  std::vector<unsigned char> user(size);
  if (!GetTokenInformation(raw, TokenUser, user.data(), size, &size)) {
    return WinError("read process token", GetLastError());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return WinError("read process token", GetLastError());
  }
  ScopedLocal freeText(text);
  return std::wstring(text);
}

// A security descriptor whose DACL grants full control to the calling user,
// SYSTEM (SY) and the Administrators (BA) and to nobody else, and is
// protected (P) from what the parent folder would hand down. SYSTEM and the
// Administrators have the same access to every user profile; leaving them
// out would only stop backups and an administrator's repair. A folder's
// entries are handed down to files (OI) and folders (CI) created in it.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> For(bool folder) {
    auto user = userSid();
    if (!user.ok()) return user.error();
    const std::wstring inherit = folder ? L"OICI" : L"";
    std::wstring sddl = L"D:P";
    // A service running as LocalSystem is SYSTEM itself: one entry for it.
    std::vector<std::wstring> who = {std::wstring(L"SY"), std::wstring(L"BA")};
    if (*user != L"S-1-5-18") who.insert(who.begin(), *user);
    for (const std::wstring& w : who) sddl += L"(A;" + inherit + L";FA;;;" + w + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return WinError("build private ACL", GetLastError());
    }
    return PrivateSecurity(ScopedLocal(sd));
  }

  // For CreateFileW and CreateDirectoryW: the new object is private from its
  // first moment. Valid while this object lives and is not moved.
  SECURITY_ATTRIBUTES* Attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_.get(), FALSE};
    return &attributes_;
  }

  // Replaces the DACL of the object open as `h` (with WRITE_DAC), exactly
  // as built. Not SetSecurityInfo: Wine's adds what the parent hands down
  // whenever the old ACL was not protected. Unlike SetSecurityInfo this
  // passes nothing on to a folder's existing children; callers make each
  // file they keep private themselves.
  Error ApplyTo(HANDLE h, const std::string& path) const {
    if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 sd_.get())) {
      return pathError("protect", path, GetLastError());
    }
    return Error();
  }

 private:
  explicit PrivateSecurity(ScopedLocal sd) : sd_(std::move(sd)) {}
  ScopedLocal sd_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The private descriptor for a file of `mode`, or nothing when the mode
// leaves the file to the folder's ACL.
Result<std::optional<PrivateSecurity>> securityFor(int mode, bool folder) {
  if (!isPrivate(mode)) return std::optional<PrivateSecurity>();
  auto security = PrivateSecurity::For(folder);
  if (!security.ok()) return security.error();
  return std::optional<PrivateSecurity>(std::move(security).value());
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("open " + path, wide.error());
  // Sharing deletion too: a reader never keeps the file from being deleted.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof(buf), &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Error WriteFile(const std::string& path, std::string_view data, int /*mode*/) {
  // Windows has no POSIX modes; the file inherits the ACL of the per-user folder.
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("open " + path, wide.error());
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return pathError("write", path, e);
    }
    data.remove_prefix(n);
  }
  CloseHandle(h);
  return Error();
}

namespace {
Error writeAllTo(HANDLE h, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return pathError("write", path, GetLastError());
    }
    data.remove_prefix(n);
  }
  return Error();
}
}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, int mode) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("open " + path, wide.error());
  auto security = securityFor(mode, /*folder=*/false);
  if (!security.ok()) return Error::Wrap("open " + path, security.error());
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end, whoever writes.
  DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (*security) access |= READ_CONTROL | WRITE_DAC;
  // Sharing delete lets WriteFileAtomically rename a new file over this one.
  HANDLE h = CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         *security ? (*security)->Attributes() : nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  auto file = std::make_unique<AppendFile>(path, reinterpret_cast<intptr_t>(h));
  // A new file got the ACL as it was created; one that was there may have
  // been left open to others.
  if (*security && existed) {
    if (Error err = (*security)->ApplyTo(h, path)) return err;
  }
  return file;
}

AppendFile::~AppendFile() {
  // An owner that needs to know whether the bytes landed calls Close() itself.
  (void)Close();
}

Error AppendFile::Append(std::string_view data) {
  if (handle_ == -1) return Error::New("write " + path_ + ": file already closed");
  return writeAllTo(reinterpret_cast<HANDLE>(handle_), path_, data);
}

Error AppendFile::Sync() {
  if (handle_ == -1) return Error::New("sync " + path_ + ": file already closed");
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return pathError("sync", path_, GetLastError());
  }
  return Error();
}

Result<int64_t> AppendFile::Size() const {
  if (handle_ == -1) return Error::New("stat " + path_ + ": file already closed");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) {
    return pathError("stat", path_, GetLastError());
  }
  return static_cast<int64_t>(size.QuadPart);
}

Error AppendFile::Close() {
  if (handle_ == -1) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return pathError("close", path_, GetLastError());
  return Error();
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("open " + path, wide.error());
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return pathError("stat", path, e);
  }
  return std::make_unique<InputFile>(path, reinterpret_cast<intptr_t>(h),
                                     static_cast<int64_t>(size.QuadPart));
}

InputFile::~InputFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<size_t> InputFile::ReadAt(int64_t offset, char* out, size_t n) const {
  // The offset travels with the call, so readers on several threads do not
  // share a file position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out, want, &got, &at)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t{0};
    return pathError("read", path_, e);
  }
  return static_cast<size_t>(got);
}

Error WriteFileAtomically(const std::string& path, std::string_view data, int mode) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("replace " + path, wide.error());
  auto security = securityFor(mode, /*folder=*/false);
  if (!security.ok()) return Error::Wrap("replace " + path, security.error());
  std::string temp;
  std::wstring wideTemp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string digits = RandomNameDigits();
    temp = path + ".tmp-" + digits;
    wideTemp = *wide + L".tmp-" + std::wstring(digits.begin(), digits.end());
    // CREATE_NEW fails on any name that exists, a link's included, so nothing
    // is ever written through one. The file moves with its ACL: a private
    // one is private from its first byte.
    h = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0,
                    *security ? (*security)->Attributes() : nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt == 100) {
        return pathError("open", temp, e);
      }
    }
  }
  ScopeExit removeTemp([&wideTemp] { DeleteFileW(wideTemp.c_str()); });
  Error err = writeAllTo(h, temp, data);
  if (!err && !FlushFileBuffers(h)) err = pathError("sync", temp, GetLastError());
  if (!CloseHandle(h) && !err) err = pathError("close", temp, GetLastError());
  if (err) return err;
  // MOVEFILE_WRITE_THROUGH: the rename is on the disk when this returns.
  if (Error err = replaceFile(wideTemp, *wide, temp, MOVEFILE_WRITE_THROUGH)) return err;
  removeTemp.Cancel();
  return Error();
}

Error MkdirAll(const std::string& path, int mode) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("mkdir " + path, wide.error());
  DWORD attrs = GetFileAttributesW(wide->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return pathError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." &&
      !(parent.size() <= 3 && parent.find(':') != std::string::npos)) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  auto security = securityFor(mode, /*folder=*/true);
  if (!security.ok()) return Error::Wrap("mkdir " + path, security.error());
  if (!CreateDirectoryW(wide->c_str(), *security ? (*security)->Attributes() : nullptr)) {
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return pathError("mkdir", path, e);
  }
  return Error();
}

Error MakePrivate(const std::string& path) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("protect " + path, wide.error());
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link as the link, refused below;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open at all.
  HANDLE raw =
      CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  ScopedHandle h(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info)) return pathError("stat", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error::New("protect " + path + ": a link, not followed");
  }
  auto security = PrivateSecurity::For((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!security.ok()) return Error::Wrap("protect " + path, security.error());
  return security->ApplyTo(raw, path);
}

namespace {
// Opens the file just created at `path` once more, for reading, to mark it in
// use until the NewFile is destroyed: the handle does not share delete, so
// deleting or renaming the file by path fails with a sharing violation while
// it is open. It shares reading (ReadFile opens by path for it) and writing
// (the writing handle is still open). Close() still closes the writing handle
// for real. Read access matters: a handle without data access takes no part
// in sharing checks. The writing handle does not share delete either, so the
// path cannot lead to another file by the time this runs.
Result<HANDLE> markInUse(const std::wstring& path, const std::string& utf8Path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", utf8Path, GetLastError());
  return h;
}
}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::CreateTemp(const std::string& dir,
                                                     const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(dir, prefix + RandomNameDigits());
    auto wide = ToWide(path);
    if (!wide.ok()) return Error::Wrap("open " + path, wide.error());
    // Sharing reading lets the in-use handle below, and readers by path, open it.
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return pathError("open", path, e);
      continue;
    }
    auto inUse = markInUse(*wide, path);
    if (!inUse.ok()) {
      CloseHandle(h);
      DeleteFileW(wide->c_str());
      return inUse.error();
    }
    return std::make_unique<NewFile>(path, reinterpret_cast<intptr_t>(h),
                                     reinterpret_cast<intptr_t>(*inUse));
  }
  return Error::New("createtemp " + JoinPath(dir, prefix + "*") + ": too many existing files");
}

NewFile::~NewFile() {
  // An owner that needs to know whether the bytes landed calls Close() itself;
  // nobody is left to tell here.
  (void)Close();
  CloseHandle(reinterpret_cast<HANDLE>(inUseHandle_));
}

Error NewFile::Write(std::string_view data) {
  if (handle_ == -1) return Error::New("write " + path_ + ": file already closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr))
      return pathError("write", path_, GetLastError());
    data.remove_prefix(n);
  }
  return Error();
}

Error NewFile::Close() {
  if (handle_ == -1) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return pathError("close", path_, GetLastError());
  return Error();
}

Error RemoveFile(const std::string& path) {
  auto wide = ToWide(path);
  if (!wide.ok()) return Error::Wrap("remove " + path, wide.error());
  if (!DeleteFileW(wide->c_str())) return pathError("remove", path, GetLastError());
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  auto wideFrom = ToWide(from);
  if (!wideFrom.ok()) return Error::Wrap("rename " + from, wideFrom.error());
  auto wideTo = ToWide(to);
  if (!wideTo.ok()) return Error::Wrap("rename " + from, wideTo.error());
  return replaceFile(*wideFrom, *wideTo, from, 0);
}

namespace {
uint64_t ticksOf(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

bool isStaleCandidate(DWORD attributes, const FILETIME& lastWrite, uint64_t modifiedBefore) {
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
         ticksOf(lastWrite) <= modifiedBefore;
}

// Opening with delete access is the first step of the delete, and the one
// that fails with a sharing violation while a NewFile holds the file.
// FILE_FLAG_OPEN_REPARSE_POINT opens a name swapped meanwhile for a link as
// the link, which the checks on the handle then refuse; without
// FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
bool removeIfStale(const std::wstring& path, uint64_t modifiedBefore) {
  HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ScopeExit closeHandle([h] { CloseHandle(h); });
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  if (!isStaleCandidate(info.dwFileAttributes, info.ftLastWriteTime, modifiedBefore)) {
    return false;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition));
}
}  // namespace

// No owner check: the user's temporary folder (%TEMP%, under the profile) is
// private to the user, so whatever is in it is the user's.
Result<int> RemoveStaleTempFiles(const std::string& dir, const std::string& prefix,
                                 std::chrono::seconds minAge) {
  auto wideDir = ToWide(dir);
  if (!wideDir.ok()) return Error::Wrap("open " + dir, wideDir.error());
  auto widePrefix = ToWide(prefix);
  if (!widePrefix.ok()) return Error::Wrap("open " + dir, widePrefix.error());
  // Every name is listed and compared here: a pattern would also match the
  // files' short (8.3) names.
  auto pattern = ToWide(JoinPath(dir, "*"));
  if (!pattern.ok()) return Error::Wrap("open " + dir, pattern.error());
  WIN32_FIND_DATAW found{};
  HANDLE listing = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return pathError("open", dir, GetLastError());
  ScopeExit closeListing([listing] { FindClose(listing); });

  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns ticks.
  const uint64_t minAgeTicks =
      minAge.count() > 0 ? static_cast<uint64_t>(minAge.count()) * 10'000'000 : 0;
  const uint64_t modifiedBefore = ticksOf(now) > minAgeTicks ? ticksOf(now) - minAgeTicks : 0;
  int removed = 0;
  for (;;) {
    std::wstring_view name(found.cFileName);
    if (name.substr(0, widePrefix->size()) == *widePrefix &&
        isStaleCandidate(found.dwFileAttributes, found.ftLastWriteTime, modifiedBefore)) {
      std::wstring path = *wideDir;
      if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
      path += name;
      if (removeIfStale(path, modifiedBefore)) ++removed;
    }
    if (!FindNextFileW(listing, &found)) {
      DWORD e = GetLastError();
      if (e != ERROR_NO_MORE_FILES) return pathError("read", dir, e);
      break;
    }
  }
  return removed;
}

std::optional<int64_t> FileSize(const std::string& path) {
  auto wide = ToWide(path);
  if (!wide.ok()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  if (pos == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, pos);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '\\' || last == '/') return dir + name;
  return dir + "\\" + name;
}

std::optional<std::string> Getenv(const std::string& name) {
  auto wide = ToWide(name);
  if (!wide.ok()) return std::nullopt;
  DWORD n = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wide->c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::string();
  buf.resize(got);
  return FromWide(buf);
}

std::string Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64] = {};
  DWORD n = sizeof(buf) / sizeof(buf[0]);
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return FromWide(std::wstring_view(buf, n));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0) return "C:\\Windows\\Temp";
  std::string dir = FromWide(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace qb::base
