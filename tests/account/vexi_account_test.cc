#include "account/vexi_account.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_responder.h"
#include "account_test_support.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kestov {
namespace {

using nlohmann::json;
using orvan::test::ReadFile;
using orvan::test::TempDir;
using test::AccountResponder;
using test::RecordedRequest;
using test::ScriptedAnswer;

constexpr char kDevices[] = "/vexi/v1/devices";
constexpr char kRefresh[] = "/vexi/v1/auth/refresh";
constexpr char kTokenInvalid[] = R"({"message":"vexi_token_invalid"})";
constexpr char kDeviceList[] = R"({"devices":[{"deviceId":"a1"},{"deviceId":"b2"}]})";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json Tokens(const std::string& access, const std::string& refresh, int64_t expires = 0) {
  json answer = {{"accessToken", access}, {"refreshToken", refresh}, {"email", "me@example.com"}};
  if (expires) answer["accessExpiresAt"] = expires;
  return answer;
}

class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override { account.configure(server.baseUrl() + "/", "vh", "dev1"); }

  // A refresh that hands out `access` with refresh token "R2".
  void scriptRefresh(const std::string& access) {
    server.onJson("POST", kRefresh, 200, Tokens(access, "R2").dump());
  }

  std::atomic<int64_t> clock{Now()};
  TempDir dir;
  AccountResponder server;
  std::shared_ptr<AccountSessionStore> store = test::StoreIn(dir.path(), [this] { return clock.load(); });
  VexiAccount account{store};
};

TEST_F(AccountClientTest, RejectedAccessTokenIsRefreshedOnceAndTheCallRetriedOnce) {
  struct Case {
    const char* name;
    // Answers GET /devices for the given bearer token.
    std::function<ScriptedAnswer(const std::string& bearer)> devices;
    bool ok;
    size_t refreshes;
    size_t calls;
  };
  const Case cases[] = {
      {"rejected once",
       [](const std::string& bearer) {
         return bearer == "Bearer A2" ? ScriptedAnswer{200, kDeviceList} : ScriptedAnswer{401, kTokenInvalid};
       },
       true, 1, 2},
      {"rejected twice", [](const std::string&) { return ScriptedAnswer{401, kTokenInvalid}; }, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    AccountResponder responder;
    auto caseStore = test::StoreIn(folder.path());
    VexiAccount client(caseStore);
    client.configure(responder.baseUrl(), "vh", "dev1");
    responder.onJson("POST", kRefresh, 200, Tokens("A2", "R2").dump());
    responder.on("GET", kDevices, [&](const RecordedRequest& r) { return c.devices(r.authorization); });
    ASSERT_TRUE(caseStore->adoptTokens(Tokens("A1", "R1")));

    VexiAccountResult result = client.listDevices();
    EXPECT_EQ(result.ok, c.ok);
    if (c.ok) EXPECT_EQ(result.devices.size(), 2u);
    if (!c.ok) EXPECT_EQ(result.code, "vexi_token_invalid");
    EXPECT_EQ(responder.count("POST", kRefresh), c.refreshes);
    EXPECT_EQ(responder.count("GET", kDevices), c.calls);
    EXPECT_TRUE(caseStore->loggedIn());
  }
}

TEST_F(AccountClientTest, RetryUsesTheTokenAnotherProcessStoredWithoutClearingIt) {
  // The other process: its own store instance over the same files.
  auto other = test::StoreIn(dir.path());
  server.on("GET", kDevices, [&](const RecordedRequest& r) {
    if (r.authorization == "Bearer A3") return ScriptedAnswer{200, kDeviceList};
    other->adoptTokens(Tokens("A3", "R3"));  // refreshed there meanwhile
    return ScriptedAnswer{401, kTokenInvalid};
  });
  ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1")));

  VexiAccountResult result = account.listDevices();
  EXPECT_TRUE(result.ok) << result.code;
  EXPECT_EQ(server.count("POST", kRefresh), 0u);
  EXPECT_EQ(store->accessToken(), "A3");
  other->reloadFromStore();
  EXPECT_EQ(other->accessToken(), "A3");
}

TEST_F(AccountClientTest, RefreshAnsweredSessionInvalidSignsOut) {
  server.onJson("POST", kRefresh, 401, R"({"message":"vexi_session_invalid"})");
  ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1", clock - 5)));  // expired

  VexiAccountResult result = account.listDevices();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, "vexi_session_invalid");
  EXPECT_EQ(server.count("GET", kDevices), 0u);
  EXPECT_FALSE(store->loggedIn());
  EXPECT_EQ(store->email(), "me@example.com");  // kept for the login sheet
  // Every other process finds the session gone.
  auto other = test::StoreIn(dir.path());
  other->reloadFromStore();
  EXPECT_FALSE(other->loggedIn());
}

TEST_F(AccountClientTest, AccessTokenCloseToItsExpiryIsRefreshedBeforeUse) {
  scriptRefresh("A2");
  server.onJson("GET", kDevices, 200, kDeviceList);
  struct Case {
    int64_t expiresIn;
    const char* usedToken;
  };
  for (const Case c : {Case{59, "Bearer A2"}, Case{61, "Bearer A1"}}) {
    SCOPED_TRACE(c.expiresIn);
    ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1", clock + c.expiresIn)));
    ASSERT_TRUE(account.listDevices().ok);
    EXPECT_EQ(server.requests().back().authorization, c.usedToken);
  }
}

TEST_F(AccountClientTest, AnswersWithoutWhatTheCallNeedsAreUnexpected) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int64_t wantStatus;
    const char* wantCode;
  };
  const Case cases[] = {
      {"204 without body", 204, "", 204, "unexpected"},
      {"200 with an array", 200, "[]", 200, "unexpected"},
      {"200 without the ticket", 200, R"({"ticket":""})", 200, "unexpected"},
      {"error without key", 500, R"({"message":""})", 500, "unexpected"},
      {"error that is not JSON", 502, "<html>", 502, "unexpected"},
      {"the server's key", 400, R"({"message":"vexi_code_invalid"})", 400, "vexi_code_invalid"},
      {"a key the client does not know", 409, R"({"message":"vexi_new_rule"})", 409, "vexi_new_rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.onJson("POST", "/vexi/v1/auth/verify-code", c.status, c.body);
    VexiAccountResult result = account.verifyCode("123456", "me@example.com", "register");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, c.wantStatus);
    EXPECT_EQ(result.code, c.wantCode);
  }
  // A sign-in answer without usable tokens is not a sign-in.
  for (const char* answer : {R"({"accessToken":"A1"})", R"({"accessToken":"A1","refreshToken":"R1\r\nX-Evil: 1"})",
                             R"({"accessToken":"A 1","refreshToken":"R1"})"}) {
    SCOPED_TRACE(answer);
    server.onJson("POST", "/vexi/v1/auth/login", 200, answer);
    VexiAccountResult login = account.login("me@example.com", "password1");
    EXPECT_EQ(login.code, "unexpected");
    EXPECT_FALSE(store->loggedIn());
  }
  // No server at all.
  account.configure("http://127.0.0.1:1", "vh", "dev1");
  VexiAccountResult unreachable = account.sendCode("me@example.com", "register");
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_EQ(unreachable.code, "network");
}

TEST_F(AccountClientTest, InvalidDeviceIdNeverReachesTheNetwork) {
  ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1")));
  for (const std::string& id : {std::string("abc-123"), std::string(65, 'a'), std::string(), std::string("a/b"),
                                std::string("a1%2F")}) {
    SCOPED_TRACE(id);
    for (VexiAccountResult result : {account.removeDevice(id), account.requestTakeover(id),
                                     account.signalingToken(id, "u1"), account.devicePreview(id)}) {
      EXPECT_EQ(result.status, 400);
      EXPECT_EQ(result.code, "vexi_invalid_device");
    }
  }
  EXPECT_TRUE(server.requests().empty());
  // The longest valid id does go out.
  account.removeDevice(std::string(64, 'Z'));
  EXPECT_EQ(server.count("DELETE", std::string(kDevices) + "/" + std::string(64, 'Z')), 1u);
}

TEST_F(AccountClientTest, LogoutSendsNothingWhileSignedOutAndEndsTheSessionOtherwise) {
  account.logout();
  EXPECT_TRUE(server.requests().empty());

  ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1")));
  server.onJson("POST", "/vexi/v1/host/offline", 200, "{}");
  server.onJson("POST", "/vexi/v1/auth/logout", 500, "{}");  // whatever it answers
  account.logout();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/vexi/v1/host/offline");
  EXPECT_EQ(json::parse(requests[0].body), json({{"installId", "dev1"}}));
  EXPECT_EQ(requests[1].path, "/vexi/v1/auth/logout");
  EXPECT_EQ(requests[1].authorization, "Bearer A1");
  EXPECT_EQ(json::parse(requests[1].body), json({{"refreshToken", "R1"}}));
  EXPECT_FALSE(store->loggedIn());
}

TEST_F(AccountClientTest, PairKeyIsAskedOnceThenServedFromMemory) {
  ASSERT_TRUE(store->adoptTokens(Tokens("A1", "R1")));
  server.onJson("GET", "/vexi/v1/me", 200, R"({"pairKey":"PK1"})");
  EXPECT_EQ(account.pairKey().value, "PK1");
  VexiAccountResult cached = account.pairKey();
  EXPECT_TRUE(cached.ok);
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.value, "PK1");
  EXPECT_EQ(server.count("GET", "/vexi/v1/me"), 1u);

  // A new sign-in forgets it; the live channel's welcome sets it again.
  store->clearSession();
  ASSERT_TRUE(store->adoptTokens(Tokens("A2", "R2")));
  store->adoptPairKey("PK2");
  EXPECT_EQ(account.pairKey().value, "PK2");
  EXPECT_EQ(server.count("GET", "/vexi/v1/me"), 1u);
}

TEST_F(AccountClientTest, RequestsCarryTheAgreedBodies) {
  server.onJson("POST", "/vexi/v1/auth/login", 200, Tokens("A1", "R1", clock + 3600).dump());
  server.onJson("POST", "/vexi/v1/device-codes", 200, R"({"code":"123456789"})");
  server.onJson("POST", "/vexi/v1/devices/a1/token", 200, R"({"token":"sig"})");
  server.onJson("POST", "/vexi/v1/devices/a1/takeover", 200, R"({"reqId":7})");
  server.onJson("POST", "/vexi/v1/host/preview", 200, "{}");
  ASSERT_TRUE(account.login("me@example.com", "pass word").ok);
  EXPECT_EQ(account.claimDeviceCode("inst1").value, "123456789");
  EXPECT_EQ(account.signalingToken("a1", "u1").value, "sig");
  VexiAccountResult takeover = account.requestTakeover("a1");
  EXPECT_TRUE(takeover.ok);
  EXPECT_EQ(takeover.value, "");  // a reqId that is not a string
  EXPECT_TRUE(account.uploadHostPreview("inst1", std::string("\xff\xd8\x00", 3)).ok);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"vhost", "vh"}, {"email", "me@example.com"}, {"password", "pass word"}, {"clientDeviceId", "dev1"}}));
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(json::parse(requests[1].body), json({{"vhost", "vh"}, {"installId", "inst1"}}));
  EXPECT_EQ(json::parse(requests[2].body), json({{"userId", "u1"}}));
  EXPECT_EQ(requests[2].authorization, "Bearer A1");
  EXPECT_EQ(json::parse(requests[3].body), json::object());
  EXPECT_EQ(json::parse(requests[4].body), json({{"installId", "inst1"}, {"image", "/9gA"}}));
}

TEST_F(AccountClientTest, HttpsIsRefusedUnlessTheServersAuthorityIsTrusted) {
  orvan::test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  orvan::test::IssuedCertificate certificate = ca.issue("account", "IP:127.0.0.1");
  AccountResponder secure(certificate.certFile, certificate.keyFile);
  secure.onJson("POST", "/vexi/v1/auth/code", 200, "{}");
  ASSERT_EQ(secure.baseUrl().rfind("https://", 0), 0u);

  account.configure(secure.baseUrl(), "vh", "dev1");
  VexiAccountResult untrusted = account.sendCode("me@example.com", "reset");
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_EQ(untrusted.code, "network");
  EXPECT_EQ(secure.requests().size(), 0u);

  account.configure(secure.baseUrl(), "vh", "dev1", ca.caFile());
  EXPECT_TRUE(account.sendCode("me@example.com", "reset").ok);
}

TEST_F(AccountClientTest, SignInWorksInOneProcessWithoutTheLockFile) {
  AccountStoreParts parts = test::StorePartsIn(dir.path());
  parts.lockPath = "/dev/null/KestovVexi/account.lock";  // cannot be made
  auto lonely = std::make_shared<AccountSessionStore>(std::move(parts));
  VexiAccount client(lonely);
  client.configure(server.baseUrl(), "vh", "dev1");
  server.onJson("POST", "/vexi/v1/auth/login", 200, Tokens("A1", "R1").dump());
  server.onJson("GET", kDevices, 200, kDeviceList);
  ASSERT_TRUE(client.login("me@example.com", "password1").ok);
  EXPECT_TRUE(client.listDevices().ok);
  EXPECT_EQ(server.requests().back().authorization, "Bearer A1");
}

// Standard error into a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return ReadFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST_F(AccountClientTest, TokensAndPasswordsStayOutOfTheSessionFileAndTheLog) {
  StderrCapture log(dir.file("stderr.txt"));
  server.onJson("POST", "/vexi/v1/auth/login", 200, Tokens("SECRETACCESS1", "SECRETREFRESH1", clock + 3600).dump());
  server.onJson("POST", kRefresh, 200, Tokens("SECRETACCESS2", "SECRETREFRESH2", clock + 7200).dump());
  server.on("GET", kDevices, [](const RecordedRequest& r) {
    return r.authorization == "Bearer SECRETACCESS2" ? ScriptedAnswer{200, kDeviceList}
                                                     : ScriptedAnswer{401, kTokenInvalid};
  });
  ASSERT_TRUE(account.login("me@example.com", "SECRETPASSWORD").ok);
  ASSERT_TRUE(account.listDevices().ok);
  // Another process reads what it needs from the stores.
  auto other = test::StoreIn(dir.path());
  other->reloadFromStore();
  EXPECT_EQ(other->refreshToken(), "SECRETREFRESH2");
  EXPECT_EQ(other->email(), "me@example.com");
  account.configure("http://127.0.0.1:1", "vh", "dev1");
  account.listDevices();  // logs the failed exchange

  const std::string sessionFile = ReadFile(dir.file("account.json"));
  EXPECT_NE(sessionFile.find("me@example.com"), std::string::npos);
  const std::string logText = log.text();
  EXPECT_NE(logText.find("[账号]"), std::string::npos);
  for (const char* secret : {"SECRETACCESS", "SECRETREFRESH", "SECRETPASSWORD"}) {
    EXPECT_EQ(sessionFile.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kestov
