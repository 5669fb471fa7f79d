// orvan-devserver's upload endpoints: names it accepts, the failure switch.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"
#include "support/raw_http.h"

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

// The redirect and slow-link switches, and a body limit above the default.
TEST(DevServerUploads, RedirectsNameTheirLocationAndTheSlowLinkPacesBodies) {
  DevServerProcess server(ORVAN_DEV_SERVER, {}, {"--max-body-bytes", "2000000"});
  ASSERT_TRUE(server.started()) << server.startError();
  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":307,"location":"http://a/\r\nX: y"})").status, 400);
  EXPECT_EQ(server.request("POST", "/_dev/uploads", R"({"status":0,"read_bytes_per_second":-1})").status, 400);

  ASSERT_TRUE(server.request("POST", "/_dev/uploads", R"({"status":307,"count":1,"location":"http://127.0.0.1:9/x"})").ok());
  const RawAnswer redirected =
      RawExchange(server.port(), "PUT /sdk/log-upload?name=r.zip HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(redirected.header("Location"), "http://127.0.0.1:9/x");

  // 1.5 MB, beyond the default limit, read at 500 kB a second.
  ASSERT_TRUE(server.request("POST", "/_dev/uploads", R"({"status":0,"read_bytes_per_second":500000})").ok());
  const std::string body(1500000, 'x');
  const auto start = std::chrono::steady_clock::now();
  const RawAnswer paced = RawExchange(server.port(),
                                      "PUT /sdk/log-upload?name=p.zip HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                                      "127.0.0.1", std::chrono::seconds(60));
  EXPECT_EQ(paced.status, 201);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const nlohmann::json listing = nlohmann::json::parse(server.request("GET", "/_dev/uploads").body);
  EXPECT_EQ(listing["uploads"].back()["bytes"], body.size());
  EXPECT_EQ(listing["read_bytes_per_second"], 500000);
}

}  // namespace
}  // namespace orvan::test
