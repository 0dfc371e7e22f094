/*
 * Checks and sets the owner and access list of the service's folders and files through Win32
 * security descriptors. A check turns a path or an SDDL text into a descriptor, then compares the
 * owner and the access entries, as SID strings, with a set of trusted ones. Securing creates a
 * missing folder with its final descriptor, or walks an existing tree and replaces the descriptor
 * of each item after testing its owner. Paths are opened once, without following a link, and the
 * tests and changes then go through that handle, so they concern the same object. Failures come
 * back as base::Error, wrapped with the path where one item is at fault.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <vector>

#include "base/scope.h"
#include "base/win_strings.h"
#include "cmd/qbagent_service/data_security.h"

namespace qb::service {

namespace {

using base::Error;

// Written in the form ConvertSidToStringSidW returns, because trust is decided by comparing text:
// an SDDL alias such as "BA" would not match.
constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
// What a file in the folder gets: the folder's entries, without handing down.
constexpr wchar_t kDataFileSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kProgramFileSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

// The descriptors a secured folder and the files in it get.
struct Descriptors {
  const wchar_t* folder;
  const wchar_t* file;
};
constexpr Descriptors kDataDescriptors{kDataDirSddl, kDataFileSddl};
constexpr Descriptors kProgramDescriptors{kProgramDirSddl, kProgramFileSddl};

// For memory the security functions allocate with LocalAlloc: SID texts and whole descriptors.
// Owner and access list pointers taken from a descriptor point into it and must not be freed on
// their own.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using ScopedLocal = std::unique_ptr<void, LocalFreer>;

// unique_ptr skips only null, so INVALID_HANDLE_VALUE has to be ruled out before a handle is
// wrapped.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  // "?" is not the text of a SID; it gives the error messages something to print when there is no
  // owner or it cannot be converted.
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return L"?";
  ScopedLocal free(text);
  return text;
}

std::set<std::wstring> trustedSet(const std::vector<std::wstring>& alsoTrusted) {
  std::set<std::wstring> trusted(alsoTrusted.begin(), alsoTrusted.end());
  trusted.insert(kSystem);
  trusted.insert(kAdministrators);
  return trusted;
}

Error ownerError(PSECURITY_DESCRIPTOR sd, const std::set<std::wstring>& trusted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    return base::WinError("read the owner", GetLastError());
  }
  std::wstring who = sidText(owner);
  if (!trusted.count(who)) {
    return Error::New("owned by " + base::FromWide(who) + ", not SYSTEM or the Administrators");
  }
  return Error();
}

// Tests the owner first, then the entries in order, stopping at the first stranger. The rights in
// an entry do not matter, so read access alone is enough to refuse. With nothing in alsoTrusted,
// kDataDirSddl passes, while kProgramDirSddl fails at its third entry (i = 2), which names the
// Users, S-1-5-32-545.
Error checkDescriptor(PSECURITY_DESCRIPTOR sd, const std::set<std::wstring>& trusted) {
  if (Error err = ownerError(sd, trusted)) return err;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return base::WinError("read the access list", GetLastError());
  }
  // A missing or null list grants everyone full access. An empty list is the opposite: it grants
  // nobody, and passes the loop below with AceCount 0.
  if (!present || !dacl) return Error::New("no access list: open to everyone");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return base::WinError("read the access list", GetLastError());
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Entries that deny or audit take nothing away from the owner's trust.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) {
      continue;
    }
    // The cast below fits a plain allow entry; object entries, for example, keep their SID at
    // another offset. Other types are refused rather than misread.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return Error::New("an access entry of type " + std::to_string(header->AceType));
    }
    std::wstring who = sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (!trusted.count(who)) return Error::New("the access list lets in " + base::FromWide(who));
  }
  return Error();
}

struct Opened {
  ScopedHandle h;
  bool folder = false;
};

// Opens `path` itself (a link as the link) with `access`; refuses a link and
// a file with other names (a hard link to a file elsewhere).
base::Result<Opened> openNoFollow(const std::string& path, DWORD access) {
  auto wide = base::ToWide(path);
  if (!wide.ok()) return wide.error();
  // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and FILE_READ_ATTRIBUTES is what
  // the attribute query below needs on top of the caller's access.
  HANDLE raw =
      CreateFileW(wide->c_str(), access | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return base::WinError("open", GetLastError());
  ScopedHandle h(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info)) return base::WinError("stat", GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error::New("a link, not followed");
  }
  // A descriptor belongs to the file, not to its name, so securing one name of a file with two
  // would change the other as well.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks > 1) {
    return Error::New("a file with other names (a hard link)");
  }
  return Opened{std::move(h), (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

base::Result<ScopedLocal> descriptorOf(HANDLE h) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Returns its error code directly, so rc is reported and not GetLastError.
  DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::WinError("read the security descriptor", rc);
  return ScopedLocal(sd);
}

base::Result<ScopedLocal> fromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return base::WinError("build the security descriptor", GetLastError());
  }
  return ScopedLocal(sd);
}

// Checks the owner of `path` and of everything in it, then gives each the
// folder's or a file's descriptor, the folder first: once it is secured
// nobody else can add to it. SetKernelObjectSecurity, not SetSecurityInfo:
// the descriptor exactly as built, passed on to no child (each is done here).
Error takeOver(const std::string& path, const std::set<std::wstring>& trusted,
               const Descriptors& descriptors) {
  // READ_CONTROL is for reading the present owner, the other two for replacing the access list and
  // the owner.
  auto opened = openNoFollow(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (!opened.ok()) return Error::Wrap(path, opened.error());
  HANDLE h = opened->h.get();
  const bool folder = opened->folder;
  auto sd = descriptorOf(h);
  if (!sd.ok()) return Error::Wrap(path, sd.error());
  // Only the owner is tested here: whatever the old access list allowed is replaced below.
  if (Error err = ownerError(sd->get(), trusted)) return Error::Wrap(path, err);
  auto secure = fromSddl(folder ? descriptors.folder : descriptors.file);
  if (!secure.ok()) return secure.error();
  if (!SetKernelObjectSecurity(h,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               secure->get())) {
    return Error::Wrap(path, base::WinError("secure", GetLastError()));
  }
  if (!folder) return Error();
  WIN32_FIND_DATAW found;
  auto pattern = base::ToWide(path + "\\*");
  if (!pattern.ok()) return pattern.error();
  HANDLE find = FindFirstFileW(pattern->c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return Error();
  base::ScopeExit close([&] { FindClose(find); });
  do {
    std::wstring name = found.cFileName;
    // Following "." would recurse without end, and ".." would climb out of the folder and secure
    // its parent.
    if (name == L"." || name == L"..") continue;
    if (Error err = takeOver(path + "\\" + base::FromWide(name), trusted, descriptors)) {
      return err;
    }
  } while (FindNextFileW(find, &found));
  return Error();
}

}  // namespace

base::Result<std::wstring> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::WinError("open the process token", GetLastError());
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  // Meant to fail: it only stores the size needed, as the SID's length varies. If it stores none,
  // size stays 0 and the second call reports the error.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size ? size : 1);
  if (!GetTokenInformation(raw, TokenUser, user.data(), size, &size)) {
    return base::WinError("read the process token", GetLastError());
  }
  // The SID lies inside the buffer, so it is turned into text before the buffer goes.
  return sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

Error CheckTrustedSddl(const std::wstring& sddl, const std::vector<std::wstring>& alsoTrusted) {
  auto sd = fromSddl(sddl.c_str());
  if (!sd.ok()) return sd.error();
  return checkDescriptor(sd->get(), trustedSet(alsoTrusted));
}

Error CheckTrustedPath(const std::string& path, const std::vector<std::wstring>& alsoTrusted) {
  auto opened = openNoFollow(path, READ_CONTROL);
  if (!opened.ok()) return Error::Wrap(path, opened.error());
  auto sd = descriptorOf(opened->h.get());
  if (!sd.ok()) return Error::Wrap(path, sd.error());
  if (Error err = checkDescriptor(sd->get(), trustedSet(alsoTrusted))) {
    return Error::Wrap(path, err);
  }
  return Error();
}

namespace {

Error secureDir(const std::string& dir, const Descriptors& descriptors) {
  auto wide = base::ToWide(dir);
  if (!wide.ok()) return wide.error();
  auto caller = ProcessUserSid();
  if (!caller.ok()) return caller.error();
  if (GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES) {
    auto sd = fromSddl(descriptors.folder);
    if (!sd.ok()) return sd.error();
    // The folder is born with its final descriptor, so there is no moment when it carries entries
    // inherited from its parent.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd->get(), FALSE};
    if (CreateDirectoryW(wide->c_str(), &attributes)) return Error();
    // Someone may create the folder between the test above and this call; it is then treated as an
    // existing one, owner check included.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::WinError("create " + dir, GetLastError());
    }
  }
  // The caller counts as an owner because an administrator may have made the folder under their
  // own account. When SYSTEM calls, the set simply holds S-1-5-18 once.
  return takeOver(dir, trustedSet({*caller}), descriptors);
}

}  // namespace

Error SecureDataDir(const std::string& dir) {
  return secureDir(dir, kDataDescriptors);
}

// Covers the whole folder the program sits in: other files already there get kProgramFileSddl too.
Error SecureProgramDir(const std::string& dir) {
  return secureDir(dir, kProgramDescriptors);
}

}  // namespace qb::service
