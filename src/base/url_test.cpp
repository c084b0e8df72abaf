#include "base/url.h"

#include <gtest/gtest.h>

namespace zelkaro::base {
namespace {

TEST(UrlTest, ParsesBrokerUrls) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* text;
  } cases[] = {
      {"wss://broker.example.com:443/v1/agent", "wss", "broker.example.com", "443", "/v1/agent", "",
       "wss://broker.example.com:443/v1/agent"},
      {"WSS://[::1]:8443/v1/agent?x=1", "wss", "::1", "8443", "/v1/agent", "x=1",
       "wss://[::1]:8443/v1/agent?x=1"},
      {"wss://h/a%20b", "wss", "h", "", "/a b", "", "wss://h/a%20b"},
      {"wss://h", "wss", "h", "", "", "", "wss://h"},
      // Without "//" the rest is no host, and it is written back that way.
      {"wss::1]:8443/v1/a%20b", "wss", "", "", ":1]:8443/v1/a b", "", "wss::1%5D:8443/v1/a%20b"},
      // A path that reads as an authority or a scheme keeps its meaning when written.
      {"////[0]::]8z", "", "", "", "//[0]::]8z", "", "////%5B0%5D::%5D8z"},
      {"./a:b/c", "", "", "", "./a:b/c", "", "./a:b/c"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->String(), c.text);
  }
}

TEST(UrlTest, EscapesPathAndRefusesBadInput) {
  Url u{"wss", "", "h:443", "/v1/a b?c", "", ""};
  EXPECT_EQ(u.String(), "wss://h:443/v1/a%20b%3Fc");
  EXPECT_EQ(u.RequestTarget(), "/v1/a%20b%3Fc");
  for (const char* bad :
       {"wss://h:44x/", "wss://h/%zz", "wss://h/\n", "://h", "wss://[::1/x", "wss://a:b:c/"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

TEST(UrlTest, QueryParametersRoundTripSortedAndEscaped) {
  EXPECT_EQ(QueryEscape("a b+c/&=~_-.\xc3\xa9"), "a+b%2Bc%2F%26%3D~_-.%C3%A9");

  QueryValues q = ParseQuery("z=1&a=x+y&a=%2F&bad=%zz&semi=1;2&&novalue&k=v=w");
  EXPECT_EQ(q, (QueryValues{{"z", {"1"}}, {"a", {"x y", "/"}}, {"novalue", {""}}, {"k", {"v=w"}}}));
  q["token"] = {"t&k n"};
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%2F&k=v%3Dw&novalue=&token=t%26k+n&z=1");
  EXPECT_EQ(ParseQuery(EncodeQuery(q)), q);
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace zelkaro::base
