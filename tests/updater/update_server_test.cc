// The development server's update endpoints on their own: ranges, names that
// could leave the folder, and the fault rules' refusals.
#include <gtest/gtest.h>

#include "update_server_fixture.h"

namespace kestov::test {
namespace {

TEST(UpdateServer, RangesNamesAndRules) {
  const UpdateServerFixture fixture;
  ASSERT_TRUE(fixture.started()) << fixture.server().startError();
  fixture.publish("pkg.bin", "0123456789");
  orvan::test::DevServerProcess& server = fixture.server();

  const struct {
    const char* range;
    int status;
    const char* body;
  } ranges[] = {
      {"", 200, "0123456789"},          {"bytes=4-", 206, "456789"}, {"bytes=2-4", 206, "234"},
      {"bytes=8-99", 206, "89"},        {"bytes=10-", 416, nullptr}, {"bytes=-3", 200, "0123456789"},
      {"items=1-", 200, "0123456789"},
  };
  for (const auto& row : ranges) {
    SCOPED_TRACE(row.range);
    std::vector<std::string> headers;
    if (row.range[0] != '\0') headers.push_back(std::string("Range: ") + row.range);
    const orvan::test::DevHttpResult answer = server.request("GET", "/update/pkg.bin", "", headers);
    EXPECT_EQ(answer.status, row.status);
    if (row.body != nullptr) {
      EXPECT_EQ(answer.body, row.body);
    }
  }

  for (const char* path : {"/update/..%2Fetc%2Fpasswd", "/update/.hidden", "/update/a/b", "/update/"}) {
    EXPECT_EQ(server.request("GET", path).status, 404) << path;
  }
  EXPECT_EQ(server.request("POST", "/update/pkg.bin", "x").status, 405);

  for (const char* rule : {R"({"path":"/etc/passwd"})", R"({"count":0})", R"({"status":99})",
                           R"({"stall_after":1,"cut_after":2})", R"({"corrupt":"yes"})", R"([1])", "not json"}) {
    EXPECT_EQ(server.request("POST", "/_dev/update", rule).status, 400) << rule;
  }
  ASSERT_TRUE(fixture.addFault({{"path", "/update/pkg.bin"}, {"count", 1}, {"status", 503}}));
  EXPECT_EQ(server.request("GET", "/update/pkg.bin").status, 503);
  EXPECT_EQ(server.request("GET", "/update/pkg.bin").status, 200) << "the rule was used up";
  ASSERT_TRUE(fixture.addFault({{"corrupt", true}, {"extra_bytes", 2}}));
  EXPECT_EQ(server.request("GET", "/update/pkg.bin").body.size(), 12u);
  EXPECT_EQ(server.request("DELETE", "/_dev/update").status, 200);
  EXPECT_EQ(server.request("GET", "/update/pkg.bin").body, "0123456789");
}

}  // namespace
}  // namespace kestov::test
