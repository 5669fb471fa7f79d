// The development server (tools/orvan-devserver) under hostile clients: each
// case attacks a fresh server process with small limits and checks that it
// stays up, that its memory stays under what the limits allow, that the
// offender is refused or closed, and that a well-behaved client (on
// 127.0.0.2) keeps being answered throughout.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"
#include "support/health_probe.h"
#include "support/raw_http.h"
#include "support/server_under_attack.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMaxRecordedBytes = 8 << 20;
// An honest client reading a listing of several MiB on a loaded machine.
constexpr seconds kLargeReadTimeout{60};

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class DevServerAttackTest : public ::testing::Test {
 public:  // the cases below reach in through the fixture
  using Case = AttackCase<DevServerAttackTest>;

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--quiet", "--max-recorded-bytes", std::to_string(kMaxRecordedBytes)};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    server_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions{false, {"10.0.0.1:443"}},
                                                 AttackLimitArgs(args));
    ASSERT_TRUE(server_->started()) << server_->startError();
    attack_ = std::make_unique<ServerUnderAttack>(server_->pid(), server_->port());
    {
      HealthProbe probe([&] {
        return RawExchange(server_->port(), "GET /_dev/node-ip HTTP/1.1\r\nHost: t\r\n\r\n", kHealthyIp, seconds(15))
                   .status == 200;
      });
      c.attack(*this);
      probe.stop();
      attack_->finish(c.name, probe, c.allowedGrowthKiB);
    }
    if (HasFailure()) std::cout << server_->logText().substr(0, 4000);
    server_.reset();
  }

  std::unique_ptr<DevServerProcess> server_;
  std::unique_ptr<ServerUnderAttack> attack_;
};

TEST_F(DevServerAttackTest, HostileClientsAreBoundedAndOthersServed) {
  const Case cases[] = {
      {"announced 1 MiB bodies never sent: capped per address, closed at the request deadline", {}, 16 * 1024,
       [](DevServerAttackTest& t) {
         const std::vector<int> fds =
             t.attack_->openAll(kAttackerIp, 200, "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n");
         t.attack_->samplePeak(milliseconds(500));
         // Those beyond the cap are closed at once, the others at the request deadline.
         EXPECT_TRUE(ServerUnderAttack::WaitClosed(fds, fds.size() - kAttackPerAddressLimit, seconds(10)));
         EXPECT_TRUE(ServerUnderAttack::WaitClosed(fds, fds.size(), milliseconds(kAttackRequestTimeoutMs * 3)));
         ServerUnderAttack::CloseAll(fds);
         EXPECT_NE(t.server_->logText().find("refused a connection from 127.0.0.3"), std::string::npos);
       }},
      {"clients that never read a large /_dev/requests: one shared answer, closed at the write deadline", {},
       4 * kMaxRecordedBytes / 1024 + 16 * 1024,
       [](DevServerAttackTest& t) {
         const std::string body(60 * 1024, 'r');
         for (int i = 0; i < 200; ++i) {
           ASSERT_EQ(RawExchange(t.server_->port(), Post("/fill", body), kAttackerIp).status, 404);
         }
         const std::vector<int> fds = t.attack_->openAll(kAttackerIp, 30, "GET /_dev/requests HTTP/1.1\r\nHost: t\r\n\r\n", 4096);
         t.attack_->samplePeak(milliseconds(500));
         EXPECT_TRUE(WaitUntil([&] { return t.server_->logText().find("answer not taken within") != std::string::npos; }));
         for (int fd : fds) EXPECT_TRUE(WaitClosedByPeer(fd, seconds(5)));
         ServerUnderAttack::CloseAll(fds);
         // The store kept its byte bound: a full answer is about that size.
         const RawAnswer all = RawExchange(t.server_->port(), "GET /_dev/requests HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.1", kLargeReadTimeout);
         EXPECT_EQ(all.status, 200);
         EXPECT_LT(all.body.size(), kMaxRecordedBytes + (1 << 20));
         EXPECT_GT(all.body.size(), kMaxRecordedBytes / 2);
       }},
      {"clients that never read a large /_dev/uploads: one shared listing, closed at the write deadline", {},
       64 * 1024,
       [](DevServerAttackTest& t) {
         // 10 MiB of uploads: a listing of about 13 MiB (base64), which 30
         // clients would each have had built for them.
         const std::string body(1000 * 1024, 'u');
         for (int i = 0; i < 10; ++i) {
           const std::string put = "PUT /sdk/log-upload?name=logs" + std::to_string(i) +
                                   ".zip HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body;
           ASSERT_EQ(RawExchange(t.server_->port(), put, kAttackerIp).status, 201);
         }
         const std::vector<int> fds = t.attack_->openAll(kAttackerIp, 30, "GET /_dev/uploads HTTP/1.1\r\nHost: t\r\n\r\n", 4096);
         t.attack_->samplePeak(milliseconds(500));
         for (int fd : fds) EXPECT_TRUE(WaitClosedByPeer(fd, seconds(5)));
         ServerUnderAttack::CloseAll(fds);
         // The listing still follows what arrives.
         const std::string last = "PUT /sdk/log-upload-report HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}";
         ASSERT_EQ(RawExchange(t.server_->port(), last, kAttackerIp).status, 201);
         const RawAnswer all = RawExchange(t.server_->port(), "GET /_dev/uploads HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.1", kLargeReadTimeout);
         ASSERT_EQ(all.status, 200);
         const nlohmann::json listing = nlohmann::json::parse(all.body, nullptr, false);
         ASSERT_TRUE(listing.is_object()) << all.body.size() << " bytes, not a whole listing";
         EXPECT_EQ(listing.value("uploads", nlohmann::json::array()).size(), 11u);
       }},
      {"deeply nested JSON on every JSON input: 400", {}, 8 * 1024,
       [](DevServerAttackTest& t) {
         const std::string deep = Nested(100000);
         const std::pair<std::string, std::string> inputs[] = {
             {"/_dev/remote-config", R"({"json":)" + deep + "}"},
             {"/_dev/remote-config", deep},
             {"/_dev/node-ip", R"({"ip":"1.2.3.4","x":)" + deep + "}"},
             {"/_dev/node-ip", deep},
         };
         for (const auto& [path, body] : inputs) {
           const RawAnswer a = RawExchange(t.server_->port(), Post(path, body), kHealthyIp);
           EXPECT_EQ(a.status, 400) << path;
           EXPECT_NE(a.body.find("nested at most 64"), std::string::npos) << a.body;
         }
         // 64 levels are still taken.
         EXPECT_EQ(RawExchange(t.server_->port(), Post("/_dev/remote-config", R"({"json":)" + Nested(63) + "}"),
                               kHealthyIp).status,
                   200);
         t.attack_->samplePeak();
       }},
      {"descriptors exhausted: accepting pauses without spinning, then resumes", {"--request-timeout", "10"},
       16 * 1024,
       [](DevServerAttackTest& t) {
         t.attack_->exhaustDescriptors(kAttackerIp, "GET /held HTTP/1.1\r\n", [&] { return t.server_->logText(); });
       }},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace orvan::test
