#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"
#include "base/strings.h"

namespace zelkaro::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachableByKind) {
  Error cause = Error::FromErrno(ENOENT, "open", "/x/agent.json");
  EXPECT_EQ(cause.Text(), "open /x/agent.json: no such file or directory");
  Error wrapped = Error::Wrap("agent config", Error::Wrap("load", cause));
  EXPECT_EQ(wrapped.Text(), "agent config: load: open /x/agent.json: no such file or directory");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotExist));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kPermission));
  EXPECT_EQ(wrapped.FindSysCode(), ENOENT);
}

TEST(ErrorTest, SystemCodesOfEachOperatingSystemBecomeKinds) {
  struct Case {
    unsigned long code;
    ErrorKind kind;
  } windows[] = {
      {2, ErrorKind::kNotExist},   {3, ErrorKind::kNotExist},    {1060, ErrorKind::kNotExist},
      {80, ErrorKind::kExist},     {183, ErrorKind::kExist},     {145, ErrorKind::kExist},
      {5, ErrorKind::kPermission}, {32, ErrorKind::kBusy},       {33, ErrorKind::kBusy},
      {258, ErrorKind::kTimeout},  {10060, ErrorKind::kTimeout}, {112, ErrorKind::kSystem},
  };
  for (const auto& c : windows) EXPECT_EQ(KindFromWin32(c.code), c.kind) << c.code;
  Error denied = Error::FromWin32(5, "Access is denied.\r\n", "open", "C:\\x");
  EXPECT_EQ(denied.Text(), "open C:\\x: access is denied");
  EXPECT_EQ(denied.SysCode(), 5);
  EXPECT_TRUE(denied.Is(ErrorKind::kPermission));
  EXPECT_EQ(Error::FromWin32(1234, "", "wait").Text(), "wait: system error 1234");
  EXPECT_EQ(KindFromErrno(ENOENT), ErrorKind::kNotExist);
  EXPECT_EQ(KindFromErrno(EBUSY), ErrorKind::kBusy);
}

TEST(ErrorTest, FieldsAndFind) {
  Error pending(ErrorKind::kAuthorizationPending, "agent authorization pending request_id=r1");
  pending.SetField("request_id", "r1").SetField("state", "pending");
  Error outer = Error::Wrap("ensure", pending);
  const Error* found = outer.Find(ErrorKind::kAuthorizationPending);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Field("request_id"), "r1");
  EXPECT_EQ(found->Field("state"), "pending");
  EXPECT_EQ(found->Field("missing"), "");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ZK_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "odd");
}

TEST(StringsTest, QuoteAndDuration) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\x01", "\"line\\nfeed\\ttab\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;

  struct DCase {
    long long ns;
    std::string want;
  } durations[] = {
      {0, "0s"},
      {1200000000LL, "1.2s"},
      {60300000000LL, "1m0.3s"},
      {250000000LL, "250ms"},
      {3723000000000LL, "1h2m3s"},
      {1500, "1.5\xC2\xB5s"},
  };
  for (const auto& d : durations) EXPECT_EQ(FormatDuration(d.ns), d.want);
}

}  // namespace
}  // namespace zelkaro::base
