// Which security descriptors the service trusts for its data folder, and that
// the one install sets is among them. Under Wine too: the descriptors are
// built and read in memory (Wine keeps no access list on files).
#include <gtest/gtest.h>

#include "cmd/qbagent_service/data_security.h"

namespace qb::service {
namespace {

constexpr wchar_t kAccount[] = L"S-1-5-21-1-2-3-1001";  // the service's own account

TEST(DataSecurityTest, TrustsOnlySystemAndAdministrators) {
  struct Case {
    const wchar_t* sddl;
    const char* wantErr;  // "" when trusted
  } cases[] = {
      {kDataDirSddl, ""},
      {L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      // The service's own account, and a denying entry, take nothing away.
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)", ""},
      {L"O:BAD:P(D;;FA;;;BU)(A;;FA;;;SY)", ""},
      // A folder a user created first under ProgramData: theirs.
      {L"O:S-1-5-21-1-2-3-1002D:(A;OICI;FA;;;S-1-5-21-1-2-3-1002)(A;OICI;FA;;;SY)",
       "owned by S-1-5-21-1-2-3-1002, not SYSTEM or the Administrators"},
      // What ProgramData hands down: Users may create and read.
      {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       "the access list lets in S-1-5-32-545"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;FR;;;WD)", "the access list lets in S-1-1-0"},
      {L"O:BAD:P(A;IO;FA;;;SY)(A;OICIIO;FA;;;CO)", "the access list lets in S-1-3-0"},
      {L"O:BA", "no access list: open to everyone"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckTrustedSddl(c.sddl, {kAccount});
    EXPECT_EQ(err ? err.Message() : "", c.wantErr);
  }
}

TEST(DataSecurityTest, AnotherAccountIsTrustedOnlyWhenItIsTheService) {
  const wchar_t* sddl = L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)";
  EXPECT_FALSE(CheckTrustedSddl(sddl, {kAccount}));
  EXPECT_TRUE(CheckTrustedSddl(sddl, {}));
}

}  // namespace
}  // namespace qb::service
