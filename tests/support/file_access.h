// Who may reach a file, for tests of private files: its POSIX mode bits, or
// on Windows the entries of its ACL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <vector>
#else
#include <sys/stat.h>
#endif

namespace qb::testing {

#ifdef _WIN32

struct Acl {
  bool read = false;              // the ACL could be read
  bool isProtected = false;       // nothing is inherited from the parent folder
  std::set<std::string> allowed;  // SIDs of the entries that allow access
  bool allowAll = true;           // every allowing entry grants full control
  int others = 0;                 // entries of any other kind (deny, audit)
};

inline std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out;
  for (const wchar_t* p = text; *p; ++p) out += static_cast<char>(*p);  // ASCII
  LocalFree(text);
  return out;
}

// The calling user's SID ("S-1-5-21-...").
inline std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  std::string sid;
  if (GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    sid = SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

// The DACL of the file or folder at `path` (a UTF-8 path of ASCII only).
inline Acl AclOf(const std::string& path) {
  Acl acl;
  std::wstring wide(path.begin(), path.end());
  HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return acl;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd);
  CloseHandle(h);
  if (e != ERROR_SUCCESS) return acl;
  std::unique_ptr<void, decltype(&LocalFree)> freeSd(sd, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return acl;
  acl.read = true;
  acl.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++acl.others;
      continue;
    }
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    acl.allowed.insert(SidText(&allow->SidStart));
    if ((allow->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) acl.allowAll = false;
  }
  return acl;
}

#else

// The permission bits of the file or folder at `path` (a link itself, not
// followed), or -1 when there is none.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

#endif

#ifdef _WIN32
inline bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

// Checks that `path` is the user's only: mode 0600 (a folder 0700), or on
// Windows an ACL, inherited from no parent, that lets in the user, SYSTEM and
// the Administrators and nobody else.
//
// Wine keeps no ACL: it turns one into the POSIX mode of the file (the user's
// entries into the bits of owner and group, Everyone's into those of others)
// and, asked for it, builds one from the mode (the owner, SYSTEM, and Everyone
// when others have bits). Under Wine the check is that nobody else is let in.
inline void ExpectUsersOnly(const std::string& path) {
  SCOPED_TRACE(path);
#ifdef _WIN32
  const std::set<std::string> users = {CurrentUserSid(), "S-1-5-18", "S-1-5-32-544"};
  Acl acl = AclOf(path);
  ASSERT_TRUE(acl.read);
  EXPECT_EQ(acl.others, 0);
  EXPECT_TRUE(acl.allowAll);
  if (UnderWine()) {
    EXPECT_EQ(acl.allowed.count(CurrentUserSid()), 1u);
    for (const auto& sid : acl.allowed) EXPECT_EQ(users.count(sid), 1u) << sid << " is let in";
    return;
  }
  EXPECT_TRUE(acl.isProtected);
  EXPECT_EQ(acl.allowed, users);
#else
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_mode & 07777), S_ISDIR(st.st_mode) ? 0700 : 0600);
#endif
}

}  // namespace qb::testing
