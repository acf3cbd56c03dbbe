#include "model/BackendAddresses.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(BackendAddresses, DerivationsKeepTheRestCharacterForCharacter) {
  struct Row {
    const char* setting;
    const char* httpBase;
    const char* planURL;  // nullptr: does not parse
    const char* webBase;
  };
  // The plan URL goes through QUrl, which lower-cases the scheme and refuses a host with a space.
  // The empty setting still yields the relative /api/plan.
  const Row rows[] = {
      {"ws://localhost:4000", "http://localhost:4000", "http://localhost:4000/api/plan", "http://localhost:3000"},
      {"wss://api.example.test", "https://api.example.test", "https://api.example.test/api/plan",
       "https://api.example.test"},
      {"https://already.test", "https://already.test", "https://already.test/api/plan", "https://already.test"},
      {"WSS://upper.test", "WSS://upper.test", "wss://upper.test/api/plan", "WSS://upper.test"},
      {"ws://h/", "http://h/", "http://h//api/plan", "http://h/"},
      {"ws://h:40001/x:4000", "http://h:40001/x:4000", "http://h:40001/x:4000/api/plan", "http://h:30001/x:3000"},
      {"wswss://h", "wswss://h", "wswss://h/api/plan", "wswss://h"},
      {"ws://local host:4000", "http://local host:4000", nullptr, "http://local host:3000"},
      {"", "", "/api/plan", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(httpBase(row.setting), row.httpBase);
    EXPECT_EQ(webBase(row.setting), row.webBase);
    const auto url = endpointURL(row.setting, kPlanPath);
    if (row.planURL) {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->toString(QUrl::FullyEncoded), row.planURL);
    } else {
      EXPECT_FALSE(url);
    }
  }
}

// The sign-in page keeps only scheme and host, with the same 4000-to-3000 swap, and drops a path
// and query such as /base?x=1. A bad host or a missing scheme gives no URL.
TEST(BackendAddresses, TheSignInPageReplacesPathAndQuery) {
  EXPECT_EQ(signInPageURL("ws://localhost:4000")->toString(QUrl::FullyEncoded),
            "http://localhost:3000/login?desktop=1&redirect=/dashboard");
  EXPECT_EQ(signInPageURL("wss://api.example.test/base?x=1")->toString(QUrl::FullyEncoded),
            "https://api.example.test/login?desktop=1&redirect=/dashboard");
  EXPECT_FALSE(signInPageURL("ws://bad host"));
  EXPECT_FALSE(signInPageURL("no-scheme"));
}

}  // namespace
}  // namespace zv
