// The account server (tools/orvan-account) as the application's account
// client meets it: real processes on 127.0.0.1, the JSON API and the live
// channel, restarts on the same database, and a real orvan-signal that must
// admit the signaling tokens it mints.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/account_server_process.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"
#include "support/ws_test_client.h"
#include "tools/account_live_client.h"
#include "tools/test_cover.h"

namespace orvan::test {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "correct horse 1";

class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.startError(); }

  // A signed-in account: its token answer.
  json signUp(const std::string& email, const std::string& clientDeviceId = "client1") {
    AccountAnswer answer = server_.registerAccount(email, kPassword, clientDeviceId);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body;
  }

  // Opens a host's live channel and returns its welcome.
  json hostOnline(AccountLiveClient& host, const std::string& accessToken, const std::string& installId) {
    EXPECT_TRUE(host.open(server_, accessToken)) << host.ws().error();
    host.helloHost(installId, "Study Mac");
    return host.next("welcome");
  }

  AccountServerProcess server_{ORVAN_ACCOUNT_SERVER};
};

TEST_F(AccountServerTest, RegisterVerifySignInListDevicesSignOut) {
  const std::string vhost = server_.vhost();
  const json codeBody = {{"vhost", vhost}, {"email", "Ann@Example.org"}, {"purpose", "register"}};
  EXPECT_EQ(server_.call("POST", "/auth/code", codeBody).status, 200);
  // One code a minute for the same e-mail.
  EXPECT_EQ(server_.call("POST", "/auth/code", codeBody).key(), "vexi_code_too_frequent");
  const std::string code = server_.lastCode("ann@example.org", "register");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_NE(server_.logText().find("verification code for ann@example.org (register): " + code), std::string::npos);

  json verify = {{"vhost", vhost}, {"email", "ann@example.org"}, {"purpose", "register"}, {"code", "000000"}};
  EXPECT_EQ(server_.call("POST", "/auth/verify-code", verify).key(), "vexi_code_invalid");
  verify["code"] = code;
  AccountAnswer verified = server_.call("POST", "/auth/verify-code", verify);
  ASSERT_EQ(verified.status, 200);
  const std::string ticket = verified.body["ticket"];
  // A code is good once.
  EXPECT_EQ(server_.call("POST", "/auth/verify-code", verify).key(), "vexi_code_invalid");

  json reg = {{"vhost", vhost}, {"email", "ann@example.org"}, {"ticket", ticket}, {"password", "short"},
              {"clientDeviceId", "a1"}};
  EXPECT_EQ(server_.call("POST", "/auth/register", reg).key(), "vexi_weak_password");
  reg["password"] = std::string(129, 'x');
  EXPECT_EQ(server_.call("POST", "/auth/register", reg).key(), "vexi_weak_password");
  reg["password"] = kPassword;
  reg["vhost"] = "elsewhere";
  EXPECT_EQ(server_.call("POST", "/auth/register", reg).key(), "vexi_unknown_vhost");
  reg["vhost"] = vhost;
  AccountAnswer registered = server_.call("POST", "/auth/register", reg);
  ASSERT_EQ(registered.status, 200) << registered.body.dump();
  EXPECT_EQ(registered.body["email"], "ann@example.org");
  EXPECT_GT(registered.body["accessExpiresAt"].get<int64_t>(), 0);
  // The ticket was spent.
  EXPECT_EQ(server_.call("POST", "/auth/register", reg).key(), "vexi_ticket_invalid");
  EXPECT_EQ(server_.call("POST", "/auth/code", codeBody).key(), "vexi_code_too_frequent");

  AccountAnswer wrong = server_.login("ann@example.org", "not the password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.key(), "vexi_bad_credentials");
  EXPECT_EQ(server_.login("nobody@example.org", kPassword).key(), "vexi_bad_credentials");
  EXPECT_EQ(server_.login("not an e-mail", kPassword).key(), "vexi_invalid_email");
  AccountAnswer signedIn = server_.login("ANN@example.org", kPassword);
  ASSERT_EQ(signedIn.status, 200);
  const std::string access = signedIn.body["accessToken"];

  AccountAnswer devices = server_.call("GET", "/devices", nullptr, access);
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body, json({{"devices", json::array()}}));
  EXPECT_EQ(server_.call("POST", "/devices", {{"deviceId", "123456789"}, {"name", "Den"}, {"platform", "mac"}}, access)
                .status,
            200);
  devices = server_.call("GET", "/devices", nullptr, access);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  EXPECT_EQ(devices.body["devices"][0]["name"], "Den");
  EXPECT_EQ(devices.body["devices"][0]["mine"], false);  // saved by hand, not this account's host
  EXPECT_EQ(server_.call("POST", "/devices", {{"deviceId", "12-34"}, {"name", ""}, {"platform", ""}}, access).key(),
            "vexi_invalid_device");
  EXPECT_EQ(server_.call("DELETE", "/devices/123456789", nullptr, access).status, 200);
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, access).body["devices"].size(), 0u);

  AccountAnswer me = server_.call("GET", "/me", nullptr, access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["pairKey"].get<std::string>().size(), 64u);
  EXPECT_EQ(server_.call("GET", "/me", nullptr, registered.body["accessToken"]).body["pairKey"], me.body["pairKey"]);

  EXPECT_EQ(server_.call("POST", "/auth/logout", {{"refreshToken", signedIn.body["refreshToken"]}}, access).status, 200);
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, access).key(), "vexi_token_invalid");
  EXPECT_EQ(server_.call("POST", "/auth/refresh", {{"refreshToken", signedIn.body["refreshToken"]}}).key(),
            "vexi_session_invalid");
  // The other session (the registration's) is still signed in.
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, registered.body["accessToken"]).status, 200);

  const std::string log = server_.logText();
  for (const std::string& secret : {std::string(kPassword), ticket, access, signedIn.body["refreshToken"].get<std::string>(),
                                    me.body["pairKey"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret is in the log";
  }
}

TEST_F(AccountServerTest, PasswordResetEndsEverySessionAndOnlyTheNewPasswordWorks) {
  json account = signUp("bo@example.org");
  AccountLiveClient app;
  ASSERT_TRUE(app.open(server_, account["accessToken"]));
  app.helloApp();
  ASSERT_FALSE(app.next("devices").is_null());

  const std::string vhost = server_.vhost();
  ASSERT_EQ(server_.call("POST", "/auth/code", {{"vhost", vhost}, {"email", "bo@example.org"}, {"purpose", "reset"}})
                .status,
            200);
  // A registration ticket does not reset a password, nor a code of another purpose.
  AccountAnswer verified = server_.call("POST", "/auth/verify-code",
                                        {{"vhost", vhost}, {"email", "bo@example.org"}, {"purpose", "reset"},
                                         {"code", server_.lastCode("bo@example.org", "reset")}});
  ASSERT_EQ(verified.status, 200);
  json reset = {{"vhost", vhost}, {"email", "bo@example.org"}, {"ticket", "0123"}, {"password", "brand new pass"}};
  EXPECT_EQ(server_.call("POST", "/auth/reset-password", reset).key(), "vexi_ticket_invalid");
  reset["ticket"] = verified.body["ticket"];
  reset["password"] = "1234567";
  EXPECT_EQ(server_.call("POST", "/auth/reset-password", reset).key(), "vexi_weak_password");
  reset["password"] = "brand new pass";
  ASSERT_EQ(server_.call("POST", "/auth/reset-password", reset).status, 200);
  EXPECT_EQ(server_.call("POST", "/auth/reset-password", reset).key(), "vexi_ticket_invalid");

  // The open live channel hears that its session ended and is closed.
  EXPECT_FALSE(app.next("session_revoked").is_null());
  WsCloseInfo closed = app.ws().waitForClose(10000);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, account["accessToken"]).key(), "vexi_token_invalid");
  EXPECT_EQ(server_.call("POST", "/auth/refresh", {{"refreshToken", account["refreshToken"]}}).key(),
            "vexi_session_invalid");
  EXPECT_EQ(server_.login("bo@example.org", kPassword).key(), "vexi_bad_credentials");
  EXPECT_EQ(server_.login("bo@example.org", "brand new pass").status, 200);

  // A reset for an e-mail without an account answers alike and mails nothing.
  EXPECT_EQ(server_.call("POST", "/auth/code", {{"vhost", vhost}, {"email", "ghost@example.org"}, {"purpose", "reset"}})
                .status,
            200);
  EXPECT_EQ(server_.lastCode("ghost@example.org", "reset"), "");
}

TEST_F(AccountServerTest, AccountsDevicesAndCoversSurviveARestart) {
  json account = signUp("cy@example.org");
  AccountAnswer claimed = server_.call("POST", "/device-codes", {{"vhost", server_.vhost()}, {"installId", "inst42"}});
  ASSERT_EQ(claimed.status, 200);
  const std::string code = claimed.body["code"];
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(server_.call("POST", "/device-codes", {{"vhost", server_.vhost()}, {"installId", "inst42"}}).body["code"], code);
  {
    AccountLiveClient host;
    json welcome = hostOnline(host, account["accessToken"], "inst42");
    ASSERT_FALSE(welcome.is_null());
    EXPECT_EQ(welcome["deviceCode"], code);
    EXPECT_EQ(welcome["preview"], false);
    const std::string jpeg = kTestCoverBase64;
    AccountAnswer uploaded = server_.call("POST", "/host/preview", {{"installId", "inst42"}, {"image", jpeg}},
                                          account["accessToken"]);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.dump();
  }
  server_.stop();
  ASSERT_TRUE(server_.start()) << server_.startError();

  // The access token from before the restart still works; so does signing in again.
  EXPECT_EQ(server_.call("GET", "/me", nullptr, account["accessToken"]).status, 200);
  AccountAnswer signedIn = server_.login("cy@example.org", kPassword);
  ASSERT_EQ(signedIn.status, 200);
  const std::string access = signedIn.body["accessToken"];
  AccountAnswer devices = server_.call("GET", "/devices", nullptr, access);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  const json& device = devices.body["devices"][0];
  EXPECT_EQ(device["deviceId"], code);
  EXPECT_EQ(device["name"], "Study Mac");
  EXPECT_EQ(device["mine"], true);
  EXPECT_EQ(device["online"], false);
  EXPECT_GT(device["previewAt"].get<int64_t>(), 0);
  AccountAnswer preview = server_.call("GET", "/devices/" + code + "/preview", nullptr, access);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body["image"], kTestCoverBase64);
  EXPECT_EQ(server_.call("POST", "/device-codes", {{"vhost", server_.vhost()}, {"installId", "inst42"}}).body["code"], code);

  // The host comes back: the server has its cover and says so.
  AccountLiveClient host;
  json welcome = hostOnline(host, access, "inst42");
  EXPECT_EQ(welcome["deviceCode"], code);
  EXPECT_EQ(welcome["preview"], true);
}

TEST_F(AccountServerTest, RepeatedWrongPasswordsLockTheEmail) {
  signUp("di@example.org");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server_.login("di@example.org", "guess " + std::to_string(i)).key(), "vexi_bad_credentials");
  EXPECT_EQ(server_.login("di@example.org", "guess 4").key(), "vexi_login_locked");
  // Locked: even the right password is refused, and the refusal says why.
  AccountAnswer locked = server_.login("di@example.org", kPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.key(), "vexi_login_locked");
  // Other e-mails are not affected.
  signUp("ed@example.org");
  EXPECT_EQ(server_.login("ed@example.org", kPassword).status, 200);
}

TEST_F(AccountServerTest, RefreshRotatesTokensAndAReplayedRefreshTokenEndsTheSession) {
  json account = signUp("fay@example.org");
  AccountAnswer first = server_.call("POST", "/auth/refresh", {{"refreshToken", account["refreshToken"]}});
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body["refreshToken"], account["refreshToken"]);
  EXPECT_NE(first.body["accessToken"], account["accessToken"]);
  EXPECT_EQ(first.body["email"], "fay@example.org");
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, first.body["accessToken"]).status, 200);
  // The rotated-away access token no longer works.
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, account["accessToken"]).key(), "vexi_token_invalid");
  AccountAnswer second = server_.call("POST", "/auth/refresh", {{"refreshToken", first.body["refreshToken"]}});
  ASSERT_EQ(second.status, 200);

  // The first refresh token again: a copy is loose, the whole session ends.
  EXPECT_EQ(server_.call("POST", "/auth/refresh", {{"refreshToken", account["refreshToken"]}}).key(),
            "vexi_session_invalid");
  EXPECT_EQ(server_.call("GET", "/devices", nullptr, second.body["accessToken"]).key(), "vexi_token_invalid");
  EXPECT_EQ(server_.call("POST", "/auth/refresh", {{"refreshToken", second.body["refreshToken"]}}).key(),
            "vexi_session_invalid");
  EXPECT_EQ(server_.call("POST", "/auth/refresh", {{"refreshToken", "nonsense"}}).key(), "vexi_session_invalid");
}

TEST(AccountServerTokenLife, AnExpiredAccessTokenIsRefusedAndRefreshed) {
  AccountServerOptions options;
  options.extraArgs = {"--access-ttl", "1"};
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer account = server.registerAccount("gus@example.org", kPassword);
  ASSERT_EQ(account.status, 200);
  const int64_t expires = account.body["accessExpiresAt"];
  // Past its expiry (whole seconds) the token is refused.
  ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > expires; }, std::chrono::seconds(10)));
  EXPECT_EQ(server.call("GET", "/devices", nullptr, account.body["accessToken"]).key(), "vexi_token_invalid");
  AccountLiveClient refused;
  EXPECT_FALSE(refused.open(server, account.body["accessToken"]));
  EXPECT_EQ(refused.ws().httpStatus(), 401);
  AccountAnswer fresh = server.call("POST", "/auth/refresh", {{"refreshToken", account.body["refreshToken"]}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(server.call("GET", "/devices", nullptr, fresh.body["accessToken"]).status, 200);
}

TEST(AccountServerSignaling, ASignalingTokenForTheAccountsDeviceIsAdmittedByOrvanSignal) {
  SignalServerProcess signal(ORVAN_SIGNAL_SERVER);
  ASSERT_TRUE(signal.started()) << signal.startError();
  AccountServerOptions options;
  options.tokenKey = signal.tokenKey();
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer owner = server.registerAccount("hal@example.org", kPassword);
  AccountAnswer stranger = server.registerAccount("ivy@example.org", kPassword);
  ASSERT_EQ(owner.status, 200);
  ASSERT_EQ(stranger.status, 200);
  AccountLiveClient host;
  ASSERT_TRUE(host.open(server, owner.body["accessToken"]));
  host.helloHost("hostinstall1", "Den");
  const std::string code = host.next("welcome").value("deviceCode", "");
  ASSERT_EQ(code.size(), 9u);

  AccountAnswer minted = server.call("POST", "/devices/" + code + "/token", {{"userId", "viewer7"}},
                                     owner.body["accessToken"]);
  ASSERT_EQ(minted.status, 200) << minted.body.dump();
  WsTestClient member;
  ASSERT_TRUE(member.connect(signal.url(), minted.body["token"].get<std::string>())) << member.error();
  member.sendText(json{{"callType", 2}, {"channelName", code}, {"from", "viewer7"}, {"payload", json::object()},
                       {"protocolVersion", 1}, {"seq", 1}, {"timestamp", 0}, {"to", ""}, {"type", "JOIN"},
                       {"vhost", server.vhost()}}
                      .dump());
  bool joined = false;
  while (std::optional<std::string> text = member.receiveText(10000)) {
    json message = json::parse(*text, nullptr, false);
    if (message.value("type", "") == "JOIN_OK") joined = true;
    if (joined || message.value("type", "") == "ERROR") break;
  }
  EXPECT_TRUE(joined);

  // Another account's device, a bad user id, an unknown device: no token.
  EXPECT_EQ(server.call("POST", "/devices/" + code + "/token", {{"userId", "viewer7"}}, stranger.body["accessToken"])
                .key(),
            "vexi_not_my_device");
  EXPECT_EQ(server.call("POST", "/devices/" + code + "/token", {{"userId", "viewer-7"}}, owner.body["accessToken"])
                .key(),
            "vexi_invalid_user");
  EXPECT_EQ(server.call("POST", "/devices/999999999/token", {{"userId", "v"}}, owner.body["accessToken"]).key(),
            "vexi_not_my_device");
}

TEST_F(AccountServerTest, HostPresenceReachesTheAccountsAppsAndTakeoverIsRelayed) {
  json account = signUp("jo@example.org", "appinstall");
  json other = signUp("kim@example.org");
  AccountLiveClient app;
  ASSERT_TRUE(app.open(server_, account["accessToken"]));
  app.helloApp();
  ASSERT_EQ(app.next("devices")["devices"], json::array());
  AccountLiveClient strangerApp;
  ASSERT_TRUE(strangerApp.open(server_, other["accessToken"]));
  strangerApp.helloApp();
  ASSERT_FALSE(strangerApp.next("devices").is_null());

  auto host = std::make_unique<AccountLiveClient>();
  json welcome = hostOnline(*host, account["accessToken"], "hostinstall");
  ASSERT_FALSE(welcome.is_null());
  const std::string code = welcome["deviceCode"];
  EXPECT_EQ(welcome["pairKey"], server_.call("GET", "/me", nullptr, account["accessToken"]).body["pairKey"]);
  EXPECT_FALSE(app.nextDevices(code, true).is_null());
  host->send({{"type", "state"}, {"controlled", true}});
  EXPECT_FALSE(app.nextDevices(code, true, true).is_null());
  host->send({{"type", "ping"}});
  EXPECT_FALSE(host->next("pong").is_null());

  // Takeover: the host hears the request, yields, and the requester learns it.
  EXPECT_EQ(server_.call("POST", "/devices/" + code + "/takeover", json::object(), other["accessToken"]).key(),
            "vexi_not_my_device");
  AccountAnswer asked = server_.call("POST", "/devices/" + code + "/takeover", json::object(), account["accessToken"]);
  ASSERT_EQ(asked.status, 200);
  const std::string reqId = asked.body["reqId"];
  ASSERT_FALSE(reqId.empty());
  json request = host->next("takeover");
  EXPECT_EQ(request["reqId"], reqId);
  host->send({{"type", "released"}, {"reqId", reqId}});
  json result = app.next("takeover_ready");
  EXPECT_EQ(result["reqId"], reqId);
  // Nothing of it reaches another account.
  EXPECT_TRUE(strangerApp.next("takeover_ready", 500).is_null());

  // A request the host never answers fails when the host goes away.
  AccountAnswer second = server_.call("POST", "/devices/" + code + "/takeover", json::object(), account["accessToken"]);
  ASSERT_FALSE(host->next("takeover").is_null());
  host.reset();
  EXPECT_EQ(app.next("takeover_failed")["reqId"], second.body["reqId"]);
  EXPECT_FALSE(app.nextDevices(code, false).is_null());
  // With no host connected the request fails at once.
  AccountAnswer third = server_.call("POST", "/devices/" + code + "/takeover", json::object(), account["accessToken"]);
  ASSERT_EQ(third.status, 200);
  EXPECT_EQ(app.next("takeover_failed")["reqId"], third.body["reqId"]);
}

// An account cannot make its hosts hear a flood of takeovers: a device with a
// request open is asked once (the same id answers again), and an account has
// at most 8 open at a time.
TEST_F(AccountServerTest, OpenTakeoversAreSharedPerDeviceAndBoundedPerAccount) {
  json account = signUp("lee@example.org");
  const std::string access = account["accessToken"];
  std::vector<std::unique_ptr<AccountLiveClient>> hosts;
  std::vector<std::string> codes;
  for (int i = 0; i < 9; ++i) {
    hosts.push_back(std::make_unique<AccountLiveClient>());
    json welcome = hostOnline(*hosts.back(), access, "install" + std::to_string(i));
    ASSERT_FALSE(welcome.is_null());
    codes.push_back(welcome["deviceCode"]);
  }
  AccountAnswer first = server_.call("POST", "/devices/" + codes[0] + "/takeover", json::object(), access);
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(hosts[0]->next("takeover").is_null());
  AccountAnswer again = server_.call("POST", "/devices/" + codes[0] + "/takeover", json::object(), access);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["reqId"], first.body["reqId"]);
  EXPECT_TRUE(hosts[0]->next("takeover", 500).is_null());
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(server_.call("POST", "/devices/" + codes[i] + "/takeover", json::object(), access).status, 200) << i;
  }
  EXPECT_EQ(server_.call("POST", "/devices/" + codes[8] + "/takeover", json::object(), access).key(),
            "vexi_too_many_requests");
  EXPECT_TRUE(hosts[8]->next("takeover", 500).is_null());
  // Answered, a request makes room for another.
  hosts[0]->send({{"type", "released"}, {"reqId", first.body["reqId"]}});
  EXPECT_TRUE(WaitUntil([&] {
    return server_.call("POST", "/devices/" + codes[8] + "/takeover", json::object(), access).status == 200;
  }, std::chrono::milliseconds(5000)));
  EXPECT_FALSE(hosts[8]->next("takeover").is_null());
}

TEST_F(AccountServerTest, CoversAndDevicesAreTheAccountsOwnOnly) {
  json owner = signUp("ria@example.org");
  json other = signUp("sol@example.org");
  const std::string access = owner["accessToken"];
  AccountLiveClient host;
  const std::string code = hostOnline(host, access, "ownedinstall").value("deviceCode", "");
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(server_.call("GET", "/devices/" + code + "/preview", nullptr, access).key(), "vexi_no_preview");

  struct Upload {
    std::string installId;
    std::string image;
    std::string bearer;
    std::string key;
  };
  const Upload uploads[] = {
      {"ownedinstall", "iVBORw0KGgo=", access, "vexi_bad_image"},            // a PNG
      {"ownedinstall", "not base64!", access, "vexi_bad_image"},
      {"ownedinstall", "/9j/4AAQ", other["accessToken"], "vexi_not_my_device"},
      {"someoneelse", "/9j/4AAQ", access, "vexi_not_my_device"},
      {"bad-id", "/9j/4AAQ", access, "vexi_invalid_device"},
  };
  for (const Upload& u : uploads) {
    EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", u.installId}, {"image", u.image}}, u.bearer).key(),
              u.key)
        << u.installId << " " << u.image.substr(0, 16);
  }
  // Beyond the body limit: refused before it is read.
  EXPECT_EQ(server_.call("POST", "/host/preview", {{"installId", "ownedinstall"}, {"image", std::string(100000, 'A')}}, access)
                .status,
            413);
  ASSERT_EQ(server_.call("POST", "/host/preview", {{"installId", "ownedinstall"}, {"image", kTestCoverBase64}}, access)
                .status,
            200);
  EXPECT_EQ(server_.call("GET", "/devices/" + code + "/preview", nullptr, other["accessToken"]).key(),
            "vexi_not_my_device");

  // The same install connecting again replaces the older channel.
  AccountLiveClient again;
  EXPECT_EQ(hostOnline(again, access, "ownedinstall")["deviceCode"], code);
  EXPECT_EQ(host.ws().waitForClose(10000).code, 4409);
  // A host hello with an unusable install id is refused.
  AccountLiveClient broken;
  ASSERT_TRUE(broken.open(server_, access));
  broken.helloHost("has space", "x");
  EXPECT_EQ(broken.next("error")["code"], "vexi_invalid_device");

  // Saved by hand: at most 100; the account's own devices do not count.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(server_.call("POST", "/devices", {{"deviceId", "saved" + std::to_string(i)}, {"name", ""}, {"platform", ""}},
                           access)
                  .status,
              200);
  }
  EXPECT_EQ(server_.call("POST", "/devices", {{"deviceId", "onemore"}, {"name", ""}, {"platform", ""}}, access).key(),
            "vexi_device_limit");
  EXPECT_EQ(server_.call("POST", "/devices", {{"deviceId", code}, {"name", "Renamed"}, {"platform", "mac"}}, access).status,
            200);
  AccountAnswer listed = server_.call("GET", "/devices", nullptr, access);
  ASSERT_EQ(listed.body["devices"].size(), 101u);
  EXPECT_EQ(listed.body["devices"][0]["name"], "Renamed");
  EXPECT_EQ(listed.body["devices"][0]["online"], true);

  // Removing the own device releases it until its host says hello again.
  EXPECT_EQ(server_.call("DELETE", "/devices/" + code, nullptr, access).status, 200);
  EXPECT_EQ(server_.call("POST", "/devices/" + code + "/takeover", json::object(), access).key(), "vexi_not_my_device");
}

TEST_F(AccountServerTest, SignOutEndsTheSessionsLiveChannelsOnly) {
  json account = signUp("lu@example.org");
  AccountAnswer otherSession = server_.login("lu@example.org", kPassword);
  AccountLiveClient mine;
  AccountLiveClient other;
  ASSERT_TRUE(mine.open(server_, account["accessToken"]));
  ASSERT_TRUE(other.open(server_, otherSession.body["accessToken"]));
  mine.helloApp();
  other.helloApp();
  ASSERT_FALSE(mine.next("devices").is_null());
  ASSERT_FALSE(other.next("devices").is_null());
  ASSERT_EQ(server_.call("POST", "/auth/logout", {{"refreshToken", account["refreshToken"]}}, account["accessToken"])
                .status,
            200);
  EXPECT_FALSE(mine.next("session_revoked").is_null());
  WsCloseInfo closed = mine.ws().waitForClose(10000);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.code, 4401);
  other.send({{"type", "ping"}});
  EXPECT_FALSE(other.next("pong").is_null());
}

// Password checks run off the server's thread: a live channel is answered
// while sign-ins are still being checked.
TEST_F(AccountServerTest, LiveChannelsAreServedWhileSignInsAreChecked) {
  json account = signUp("pia@example.org");
  AccountLiveClient app;
  ASSERT_TRUE(app.open(server_, account["accessToken"]));
  app.helloApp();
  ASSERT_FALSE(app.next("devices").is_null());
  constexpr int kSignIns = 4;  // below the lock's count: attempts in flight count towards it
  std::atomic<int> signedIn{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kSignIns; ++i) {
    clients.emplace_back([&] {
      if (server_.login("pia@example.org", kPassword).status == 200) ++signedIn;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  app.send({{"type", "ping"}});
  EXPECT_FALSE(app.next("pong").is_null());
  const int doneWhenPonged = signedIn.load();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(signedIn.load(), kSignIns);
  EXPECT_LT(doneWhenPonged, kSignIns) << "the pong waited for every password check";
}

TEST(AccountServerTls, HttpsAndWssServeTheSameApi) {
  AccountServerOptions options;
  options.tls = true;
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer account = server.registerAccount("mo@example.org", kPassword);
  ASSERT_EQ(account.status, 200);
  AccountLiveClient app;
  ASSERT_TRUE(app.open(server, account.body["accessToken"])) << app.ws().error();
  app.helloApp();
  EXPECT_FALSE(app.next("devices").is_null());
}

}  // namespace
}  // namespace orvan::test
