// The service HTTP call against the real development server over https:
// certificate pins, and cancellation of a request waiting for a slow answer.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/internal_config.h"
#include "qoe/qoe_http_transport.h"
#include "support/dev_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace orvan::qoe;

// SHA-256 of the certificate's DER form, in lower-case hex.
std::string LeafFingerprint(const std::string& pemPath) {
  FILE* file = std::fopen(pemPath.c_str(), "r");
  if (file == nullptr) return "";
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  X509_free(cert);
  if (length <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  std::string hex;
  for (const unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class QoeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.startError();
    fingerprint_ = LeafFingerprint(server_.caCertPath());
    ASSERT_EQ(fingerprint_.size(), 64u);
  }
  void TearDown() override { internal::InternalConfig::instance().setConfigPath(""); }

  // The server's authority trusted through the internal configuration, or not.
  void trustServer(bool trusted) {
    const nlohmann::json config =
        trusted ? nlohmann::json{{"http", {{"ca_file", server_.caCertPath()}}}} : nlohmann::json::object();
    internal::InternalConfig::instance().setConfigPath(dir_.write("orvan_sdk_internal.json", config.dump()));
  }

  QoeHttpRequest statsRequest(std::vector<std::string> pins) const {
    QoeHttpRequest request;
    request.method = "GET";
    request.url = server_.baseUrl() + "/_dev/qoe/stats";
    request.timeoutMs = 10000;
    request.pins = std::move(pins);
    return request;
  }

  DevServerProcess server_{ORVAN_DEV_SERVER, DevServerProcessOptions{true, {}}};
  TempDir dir_;
  std::string fingerprint_;
};

TEST_F(QoeTransportTest, PinsAreCheckedOnTopOfTheServersCertificate) {
  struct Case {
    const char* name;
    bool trusted;
    std::vector<std::string> pins;
    int32_t status;
    bool pinFailed;
    bool seen;  // the leaf's fingerprint comes back
  };
  const Case kCases[] = {
      {"no pins", true, {}, 200, false, false},
      {"the leaf's pin", true, {fingerprint_}, 200, false, true},
      {"one of several pins", true, {std::string(64, 'a'), fingerprint_}, 200, false, true},
      {"another pin only", true, {std::string(64, 'a')}, -1, true, true},
      {"the leaf's pin in upper case (compared as text)", true, {Upper(fingerprint_)}, -1, true, true},
      // A pin does not stand in for the usual checks.
      {"the leaf's pin, authority not trusted", false, {fingerprint_}, -1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    trustServer(c.trusted);
    const QoeHttpResponse response = qoeBlockingHttpPost(statsRequest(c.pins));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(response.pinFailed, c.pinFailed);
    EXPECT_EQ(response.seenFingerprint, c.seen ? fingerprint_ : std::string());
    if (c.status == 200) EXPECT_NE(response.body.find("{"), std::string::npos);
  }
}

// The token ends a pinned request that waits for a slow answer, and refuses
// one that has not started.
TEST_F(QoeTransportTest, ACancelledTokenEndsPinnedRequests) {
  trustServer(true);
  const nlohmann::json slow = {{"status", 503}, {"delay_ms", 20000}};
  ASSERT_EQ(server_.request("POST", "/_dev/qoe/faults", slow.dump()).status, 200);
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/v2/qoe/batch";
  request.body = "{}";
  request.timeoutMs = 30000;
  request.pins = {fingerprint_};
  request.cancel = std::make_shared<QoeHttpCancel>();
  const auto start = std::chrono::steady_clock::now();
  std::future<QoeHttpResponse> pending = std::async(std::launch::async, [&] { return qoeBlockingHttpPost(request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  request.cancel->cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel was not seen";
  const QoeHttpResponse cancelled = pending.get();
  EXPECT_EQ(cancelled.status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const size_t sent = server_.requests("/v2/qoe/batch").size();
  const QoeHttpResponse refused = qoeBlockingHttpPost(request);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(server_.requests("/v2/qoe/batch").size(), sent) << "a cancelled token sends nothing";
}

}  // namespace
}  // namespace orvan::test
