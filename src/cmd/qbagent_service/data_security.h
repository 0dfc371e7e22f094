// Who may own and change the service's data folder (%ProgramData%\Quillbridge:
// the enrollment, the job ledger, the logs). The service runs as SYSTEM, so
// whoever can write there can make it talk to their own server or append to
// a file of their choosing. ProgramData lets every user create a folder and
// gives the creator full control: the folder is only trusted with an owner
// and an access list of SYSTEM and the Administrators (and the service's own
// account, when it has one) and nobody else.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qb::service {

// The folder's security descriptor as SDDL: owned by the Administrators,
// full control for SYSTEM and the Administrators, handed down to what is
// created in it, nothing inherited from ProgramData.
inline constexpr const wchar_t* kDataDirSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Whether the security descriptor `sddl` is trusted: owned by SYSTEM, the
// Administrators or one of `alsoTrusted` (SID strings), and no entry that
// allows access names anyone else. The error says who else.
base::Error CheckTrustedSddl(const std::wstring& sddl,
                             const std::vector<std::wstring>& alsoTrusted);

// The same for the file or folder at `path`; a link is refused, not
// followed.
base::Error CheckTrustedPath(const std::string& path, const std::vector<std::wstring>& alsoTrusted);

// For install (an administrator): creates `dir` with kDataDirSddl, or takes
// over an existing one, setting that descriptor on it and on everything in
// it. Refused, changing nothing: a link anywhere in it, or anything owned by
// someone other than SYSTEM, the Administrators or the caller (a folder a
// user made first, with their own enrollment in it).
base::Error SecureDataDir(const std::string& dir);

// The program folder's: the same owner and entries, and the Users may read
// and run what is in it. Whoever can write there can replace the program
// the service runs as SYSTEM, and an administrator may have chosen a folder
// that Users may change (any new folder directly under C:\).
inline constexpr const wchar_t* kProgramDirSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// For install: the same as SecureDataDir, with kProgramDirSddl, for the
// folder of the service's program.
base::Error SecureProgramDir(const std::string& dir);

// The SID of this process's user ("S-1-5-18" for LocalSystem).
base::Result<std::wstring> ProcessUserSid();

}  // namespace qb::service
