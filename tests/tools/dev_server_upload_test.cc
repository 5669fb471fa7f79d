// orvan-devserver's upload endpoints: names it accepts, the failure switch.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"

namespace orvan::test {
namespace {

TEST(DevServerUploads, NamesAreCheckedAndTheFailureSwitchCountsDown) {
  DevServerProcess server(ORVAN_DEV_SERVER);
  ASSERT_TRUE(server.started()) << server.startError();
  struct Case {
    const char* path;
    int status;
  };
  const Case names[] = {{"/sdk/crash-report?name=orvan_crash_1.crash", 201},
                        {"/sdk/crash-report", 400},
                        {"/sdk/crash-report?name=..", 400},
                        {"/sdk/crash-report?name=a%2Fb", 400},
                        {"/sdk/log-upload?name=req.zip", 201}};
  for (const Case& c : names) EXPECT_EQ(server.request("PUT", c.path, "bytes").status, c.status) << c.path;

  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":42})").status, 400);
  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":503,"count":-1})").status, 400);
  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":0,"delay_ms":600001})").status, 400);
  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":0,"delay_ms":"1"})").status, 400);
  ASSERT_TRUE(server.request("POST", "/_dev/uploads", R"({"status":503,"count":2})").ok());
  EXPECT_EQ(server.request("PUT", "/sdk/log-upload-report", "{}").status, 503);
  EXPECT_EQ(server.request("PUT", "/sdk/log-upload?name=b.zip", "x").status, 503);
  EXPECT_EQ(server.request("PUT", "/sdk/log-upload?name=b.zip", "x").status, 201);

  const nlohmann::json listing = nlohmann::json::parse(server.request("GET", "/_dev/uploads").body);
  ASSERT_EQ(listing["uploads"].size(), 3u);
  EXPECT_EQ(listing["uploads"][0]["kind"], "crash");
  EXPECT_EQ(listing["uploads"][0]["body_base64"], "Ynl0ZXM=");
  EXPECT_EQ(listing["uploads"][2]["name"], "b.zip");
  EXPECT_EQ(listing["failures_left"], 0);
  EXPECT_EQ(listing["delay_ms"], 0);

  ASSERT_TRUE(server.request("DELETE", "/_dev/uploads").ok());
  EXPECT_TRUE(nlohmann::json::parse(server.request("GET", "/_dev/uploads").body)["uploads"].empty());
}

}  // namespace
}  // namespace orvan::test
