/*
 * Covers an error value that is empty on success and otherwise carries a message, a cause and an
 * optional typed detail, plus the Result that holds either a value or such an error. Wrapping puts
 * a prefix on the message while Is, As and Cause still reach what lies beneath.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

const Error kSentinel = Error::New("device was revoked");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error api = Error::WithDetail("bad token (invalid_device_token)",
                                std::make_shared<CodeDetail>("invalid_device_token"));
  Error wrapped = Error::Wrap("enroll", Error::Wrap("sync", api));
  EXPECT_EQ(wrapped.Message(), "enroll: sync: bad token (invalid_device_token)");
  ASSERT_NE(wrapped.As<CodeDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeDetail>()->code, "invalid_device_token");
  EXPECT_EQ(wrapped.As<SysErrorDetail>(), nullptr);
  // Two Cause() steps take off "enroll" and then "sync".
  EXPECT_EQ(wrapped.Cause().Cause().Message(), api.Message());
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  Error sameText = Error::New("device was revoked");
  EXPECT_TRUE(Error::Wrap("run", kSentinel).Is(kSentinel));
  EXPECT_FALSE(sameText.Is(kSentinel));
  EXPECT_FALSE(Error().Is(kSentinel));
  // A copy keeps the identity of its source, unlike a new error with the same text.
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
}

TEST(ErrorTest, EmptyErrorIsSuccessAndWrapsToSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  // Wrapping success stays success, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_FALSE(Error::Wrap("prefix", none));
  EXPECT_EQ(none.Message(), "");
}

TEST(ErrorTest, ErrnoCarriesCode) {
  Error e = Error::FromErrno("open /x", 2);
  ASSERT_NE(e.As<SysErrorDetail>(), nullptr);
  EXPECT_EQ(e.As<SysErrorDetail>()->code, 2);
  // The text after the prefix comes from the system and varies, so just the start is compared.
  EXPECT_EQ(e.Message().rfind("open /x: ", 0), 0u);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
}

// A caller that hands over an empty error gets no Result that is neither.
TEST(ResultTest, AnEmptyErrorIsAFault) {
#ifdef NDEBUG
  // With NDEBUG the Result fills in an error of its own; without it, construction ends the
  // process.
  Result<int> neither = Error();
  EXPECT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().Message(), "internal error: a result with no value and no error");
#else
  EXPECT_DEATH({ Result<int> neither = Error(); }, "non-empty error");
#endif
}

}  // namespace
}  // namespace qb::base
