// The account server under clients no application would be: bodies too
// large, JSON nested without end, bytes trickled, thousands of live channels,
// floods and silence. Each limit answers with a refusal or a close, and the
// server keeps serving everybody else.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rate_limits.h"
#include "support/account_server_process.h"
#include "support/network_namespace.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/ws_test_client.h"
#include "tools/account_live_client.h"
#include "tools/test_cover.h"
#include "wire/base64.h"

namespace orvan::test {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "correct horse 1";

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count > 2 ? count - 2 : 0;
}

std::string Post(const std::string& path, const std::string& body, const std::string& extraHead = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHead + "\r\n" + body;
}

// A POST to /vexi/v1 + `path` sent from `sourceIp` (any 127.0.0.x): its status and body.
std::pair<int, json> PostFrom(const AccountServerProcess& server, const std::string& sourceIp, const std::string& path,
                              const json& body) {
  RawAnswer answer = RawExchange(server.port(), Post("/vexi/v1" + path, body.dump()), sourceIp);
  json parsed = json::parse(answer.body, nullptr, false);
  return {answer.status, parsed.is_object() ? parsed : json::object()};
}

// A sign-in sent from `sourceIp`: its status and error key.
std::pair<int, std::string> LoginFrom(const AccountServerProcess& server, const std::string& sourceIp,
                                      const std::string& email, const std::string& password) {
  const json body = {{"vhost", server.vhost()}, {"email", email}, {"password", password}, {"clientDeviceId", "c1"}};
  auto [status, answer] = PostFrom(server, sourceIp, "/auth/login", body);
  return {status, answer.value("message", "")};
}

bool StillServes(const AccountServerProcess& server) {
  return server.call("POST", "/device-codes", {{"vhost", server.vhost()}, {"installId", "probe"}}).status == 200;
}

TEST(AccountServerAttack, OversizedAndDeeplyNestedBodiesAreRefused) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--max-body-bytes", "4096"}});
  ASSERT_TRUE(server.started()) << server.startError();
  // Announced beyond the limit: refused before the body is read.
  RawAnswer large = RawExchange(server.port(), "POST /vexi/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(large.status, 413) << large.head;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  RawAnswer nested = RawExchange(server.port(), Post("/vexi/v1/auth/login", deep.substr(0, 4000)));
  EXPECT_EQ(nested.status, 400);
  const std::string deepObject = "{\"vhost\":\"vh\",\"email\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  RawAnswer nestedObject = RawExchange(server.port(), Post("/vexi/v1/auth/login", deepObject));
  EXPECT_EQ(nestedObject.status, 400);
  EXPECT_NE(nestedObject.body.find("vexi_bad_request"), std::string::npos);
  // Wrong JSON types are refused, not read as something else.
  EXPECT_EQ(server.call("POST", "/auth/login", {{"vhost", "vh"}, {"email", 5}, {"password", kPassword}}).key(),
            "vexi_invalid_email");
  EXPECT_EQ(server.call("POST", "/auth/login", json::array({1, 2})).key(), "vexi_bad_request");
  RawAnswer headers = RawExchange(server.port(), "GET /vexi/v1/me HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                                     std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(headers.status >= 400 || headers.closed) << headers.status;
  EXPECT_TRUE(StillServes(server));
}

// Guessing from one address refuses that address only: the owner signing in
// from an address that has not failed is never locked out.
TEST(AccountServerAttack, WrongPasswordsSlowTheGuessingAddressNotTheOwner) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--login-failures-per-address", "12"}});
  ASSERT_TRUE(server.started()) << server.startError();
  for (const char* email : {"gus@example.org", "hal@example.org", "ivy@example.org"}) {
    ASSERT_EQ(server.registerAccount(email, kPassword).status, 200) << email;
  }
  // Five wrong guesses at one e-mail from one address refuse that pair, even its right password.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(LoginFrom(server, "127.0.0.2", "gus@example.org", "guess " + std::to_string(i)).second,
              "vexi_bad_credentials");
  }
  EXPECT_EQ(LoginFrom(server, "127.0.0.2", "gus@example.org", "guess 4").second, "vexi_login_locked");
  EXPECT_EQ(LoginFrom(server, "127.0.0.2", "gus@example.org", kPassword), std::make_pair(429, std::string("vexi_login_locked")));
  // The owner elsewhere signs in; the guessing address still may sign in to another account.
  EXPECT_EQ(LoginFrom(server, "127.0.0.1", "gus@example.org", kPassword).first, 200);
  EXPECT_EQ(LoginFrom(server, "127.0.0.2", "hal@example.org", kPassword).first, 200);

  // Spread over e-mails, one address's failures add up to a refusal of that address.
  for (int i = 0; i < 12; ++i) {
    const std::string email = "nobody" + std::to_string(i % 3) + "@example.org";
    EXPECT_EQ(LoginFrom(server, "127.0.0.3", email, "guess").second, i < 11 ? "vexi_bad_credentials" : "vexi_login_locked") << i;
  }
  EXPECT_EQ(LoginFrom(server, "127.0.0.3", "ivy@example.org", kPassword).second, "vexi_login_locked");
  EXPECT_EQ(LoginFrom(server, "127.0.0.4", "ivy@example.org", kPassword).first, 200);
}

// Per-address limits hold a client back only when the client cannot step to
// a neighbouring address: one IPv6 host commonly holds a whole /64.
TEST(AccountServerAttack, AnIpv6ClientIsCountedByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ClientSource(c.address), c.key) << c.address;
}

// A reset code guessed at. Codes and guesses are counted per source (an
// address, an IPv6 /64): whatever strangers spend from their sources, the
// owner from hers still gets a code and her right code is taken. A code dies
// after 5 wrong guesses, and one source's guesses are capped over the day
// across its codes, so new codes bring no new guesses.
TEST(AccountServerAttack, StrangersSpendOnlyTheirOwnCodesAndGuessesNotTheOwners) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--code-interval", "0.001"}});
  ASSERT_TRUE(server.started()) << server.startError();
  const std::string email = "jo@example.org";
  ASSERT_EQ(server.registerAccount(email, kPassword).status, 200);
  const json ask = {{"vhost", "vh"}, {"email", email}, {"purpose", "reset"}};
  auto verify = [&](const std::string& from, const std::string& code) {
    json body = ask;
    body["code"] = code;
    return PostFrom(server, from, "/auth/verify-code", body);
  };
  // The owner asks first; strangers then exhaust what they can, from two sources.
  ASSERT_EQ(PostFrom(server, "127.0.0.1", "/auth/code", ask).first, 200);
  const std::string ownersCode = server.lastCode(email, "reset");
  const std::string wrong = ownersCode == "000000" ? "000001" : "000000";
  // Her code, entered from elsewhere, is no code of that source's.
  ASSERT_EQ(PostFrom(server, "127.0.0.5", "/auth/code", ask).first, 200);
  EXPECT_EQ(verify("127.0.0.5", ownersCode).second.value("message", ""), "vexi_code_invalid");
  for (const char* stranger : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(stranger);
    int sent = 0;
    int wrongTries = 0;
    for (;;) {
      const auto asked = PostFrom(server, stranger, "/auth/code", ask);
      if (asked.first != 200) {
        EXPECT_EQ(asked.second.value("message", ""), "vexi_too_many_requests");
        break;
      }
      ASSERT_LT(++sent, 20);
      for (int i = 0; i < 5; ++i) wrongTries += verify(stranger, wrong).first == 400 ? 1 : 0;
    }
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(wrongTries, 20);
    EXPECT_EQ(verify(stranger, wrong).second.value("message", ""), "vexi_too_many_requests");
  }
  // The owner's code from her source: still good, though strangers asked after her.
  auto [status, answer] = verify("127.0.0.1", ownersCode);
  ASSERT_EQ(status, 200) << answer.dump();
  const json reset = {{"vhost", "vh"}, {"email", email}, {"password", "new horse 22"}, {"ticket", answer["ticket"]}};
  EXPECT_EQ(PostFrom(server, "127.0.0.1", "/auth/reset-password", reset).first, 200);
  // And she gets another code when she asks again.
  EXPECT_EQ(PostFrom(server, "127.0.0.1", "/auth/code", ask).first, 200);

  // A code dies after 5 wrong guesses, even for its right value.
  const std::string guesser = "127.0.0.4";
  ASSERT_EQ(PostFrom(server, guesser, "/auth/code", ask).first, 200);
  std::string code = server.lastCode(email, "reset");
  const std::string miss = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(guesser, miss).second.value("message", ""), "vexi_code_invalid") << i;
  EXPECT_EQ(verify(guesser, code).second.value("message", ""), "vexi_code_invalid");
  // A source's wrong guesses add up across its codes: 20 a day, then even a right code is refused.
  int wrongToday = 5;
  while (wrongToday < 20) {
    ASSERT_EQ(PostFrom(server, guesser, "/auth/code", ask).first, 200) << wrongToday;
    code = server.lastCode(email, "reset");
    for (int i = 0; i < 5 && wrongToday < 20; ++i, ++wrongToday) {
      EXPECT_EQ(verify(guesser, code == "000000" ? "000001" : "000000").first, 400);
    }
  }
  ASSERT_EQ(PostFrom(server, guesser, "/auth/code", ask).first, 200);
  auto spent = verify(guesser, server.lastCode(email, "reset"));
  EXPECT_EQ(spent.first, 429);
  EXPECT_EQ(spent.second.value("message", ""), "vexi_too_many_requests");
  // Guesses from many sources add up to an alarm on the e-mail, not to a refusal of its owner.
  EXPECT_EQ(server.logText().find("alarm:"), std::string::npos);
  for (int from = 10; from < 16; ++from) {
    const std::string source = "127.0.0." + std::to_string(from);
    for (int codes = 0; codes < 4; ++codes) {
      ASSERT_EQ(PostFrom(server, source, "/auth/code", ask).first, 200) << source;
      code = server.lastCode(email, "reset");
      for (int i = 0; i < 5; ++i) verify(source, code == "000000" ? "000001" : "000000");
    }
  }
  EXPECT_NE(server.logText().find("wrong codes for one e-mail today"), std::string::npos);
  ASSERT_EQ(PostFrom(server, "127.0.0.1", "/auth/code", ask).first, 200);
  EXPECT_EQ(verify("127.0.0.1", server.lastCode(email, "reset")).first, 200);
}

// Whether an e-mail has an account is not told to someone without its mailbox.
TEST(AccountServerAttack, SignUpAnswersAKnownEmailAsAnUnknownOne) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--code-interval", "0.001"}});
  ASSERT_TRUE(server.started()) << server.startError();
  ASSERT_EQ(server.registerAccount("lea@example.org", kPassword).status, 200);
  const std::string mailed = server.lastCode("lea@example.org", "register");
  for (const std::string email : {"lea@example.org", "max@example.org"}) {
    SCOPED_TRACE(email);
    const json ask = {{"vhost", "vh"}, {"email", email}, {"purpose", "register"}};
    AccountAnswer first = server.call("POST", "/auth/code", ask);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, json::object());
    const json reg = {{"vhost", "vh"}, {"email", email}, {"ticket", "0123456789abcdef"}, {"password", kPassword}};
    AccountAnswer registered = server.call("POST", "/auth/register", reg);
    EXPECT_EQ(registered.status, 400);
    EXPECT_EQ(registered.key(), "vexi_ticket_invalid");
  }
  // The account holder gets no new code; the newcomer does.
  EXPECT_EQ(server.lastCode("lea@example.org", "register"), mailed);
  EXPECT_EQ(server.lastCode("max@example.org", "register").size(), 6u);
}

// The code file holds live codes: a file another user planted where it is
// to be (readable by others, someone else's, a link to elsewhere) is refused
// and never written, at start or later.
TEST(AccountServerAttack, APlantedCodeFileIsRefusedAndNeverWritten) {
  TempDir dir;
  const std::string target = dir.write("elsewhere.txt", "");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  struct Plant {
    const char* what;
    std::function<bool(const std::string& path)> plant;
  };
  std::vector<Plant> plants = {
      {"open to everyone", [](const std::string& path) { return ::chmod(path.c_str(), 0666) == 0; }},
      {"readable by its group", [](const std::string& path) { return ::chmod(path.c_str(), 0640) == 0; }},
      {"a link to another file",
       [&](const std::string& path) { return ::unlink(path.c_str()) == 0 && ::symlink(target.c_str(), path.c_str()) == 0; }},
  };
  if (::geteuid() == 0) {
    plants.push_back({"another user's", [](const std::string& path) { return ::chown(path.c_str(), 65534, 65534) == 0; }});
  }
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i].what);
    // Planted before the server starts: it does not start.
    const std::string early = dir.write("early" + std::to_string(i) + ".txt", "");
    ASSERT_EQ(::chmod(early.c_str(), 0600), 0);
    ASSERT_TRUE(plants[i].plant(early));
    AccountServerProcess refused(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--code-file", early}});
    EXPECT_FALSE(refused.started());

    // Planted while it runs: the code goes to the log only.
    const std::string late = dir.file("late" + std::to_string(i) + ".txt");
    AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--code-file", late}});
    ASSERT_TRUE(server.started()) << server.startError();
    struct stat st {};
    ASSERT_EQ(::lstat(late.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(plants[i].plant(late));
    const json ask = {{"vhost", "vh"}, {"email", "pat" + std::to_string(i) + "@example.org"}, {"purpose", "register"}};
    EXPECT_EQ(server.call("POST", "/auth/code", ask).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return server.logText().find("code file not written") != std::string::npos; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(ReadFile(late), "");
    EXPECT_EQ(ReadFile(early), "");
  }
  EXPECT_EQ(ReadFile(target), "");
}

// A cover is shown as an image by every app of the account: only a whole
// JPEG is kept, and one of the full 64 KiB fits its request.
TEST(AccountServerAttack, OnlyAWholeJpegCoverIsKeptUpToItsFullSize) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {}});
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer account = server.registerAccount("quin@example.org", kPassword);
  ASSERT_EQ(account.status, 200);
  const std::string access = account.body["accessToken"];
  AccountLiveClient host;
  ASSERT_TRUE(host.open(server, access));
  host.helloHost("coverinstall", "Den");
  ASSERT_FALSE(host.next("welcome").is_null());

  std::string jpeg;
  ASSERT_TRUE(wire::Base64Decode(kTestCoverBase64, &jpeg));
  const std::string head = jpeg.substr(0, jpeg.size() - 2);
  std::string noTables = jpeg;
  const size_t dht = noTables.find("\xff\xc4");
  ASSERT_NE(dht, std::string::npos);
  noTables[dht + 1] = '\xfe';  // the Huffman tables turned into a comment
  // The first table's three shortest codes moved to length 1, where only two
  // fit: every segment still reads, but no decoder can build the table.
  std::string badHuffman = jpeg;
  ASSERT_EQ(badHuffman[dht + 6], '\x03');
  badHuffman[dht + 5] = '\x03';
  badHuffman[dht + 6] = '\x00';
  struct Cover {
    const char* what;
    std::string bytes;
    int status;
  };
  const Cover covers[] = {
      {"a whole JPEG", jpeg, 200},
      {"a whole JPEG of the full 64 KiB", JpegPaddedTo(jpeg, 64 * 1024), 200},
      {"one byte more", JpegPaddedTo(jpeg, 64 * 1024 + 1), 400},
      {"only its first bytes", jpeg.substr(0, 10), 400},
      {"without its end marker", head, 400},
      {"cut inside its scan", jpeg.substr(0, jpeg.size() / 2 + 200), 400},
      {"with bytes after its end", jpeg + "trailing", 400},
      {"start and end markers only", std::string("\xff\xd8\xff\xd9", 4), 400},
      {"a scan without its tables", noTables, 400},
      {"a Huffman table no code fits", badHuffman, 400},
      {"a PNG", std::string("\x89PNG\r\n\x1a\n", 8) + jpeg, 400},
  };
  for (const Cover& c : covers) {
    AccountAnswer answer = server.call("POST", "/host/preview",
                                       {{"installId", "coverinstall"}, {"image", wire::Base64Encode(c.bytes)}}, access);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(answer.key(), "vexi_bad_image") << c.what;
    }
  }
  // Other requests keep the smaller limit.
  const json padded = {{"vhost", "vh"}, {"email", "quin@example.org"}, {"password", std::string(70000, 'x')}};
  EXPECT_EQ(server.call("POST", "/auth/login", padded).status, 413);
}

TEST(AccountServerAttack, ATrickledRequestIsCutAtTheRequestDeadline) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--request-timeout", "1"}});
  ASSERT_TRUE(server.started()) << server.startError();
  const int fd = ConnectFrom("127.0.0.1", server.port());
  ASSERT_GE(fd, 0);
  const std::string request = Post("/vexi/v1/auth/login", "{\"vhost\":\"vh\",\"email\":\"a@b.cd\",\"password\":\"xxxxxxxx\"}");
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (char c : request) {
    if (!SendAll(fd, std::string(1, c))) {
      cut = true;
      break;
    }
    if (WaitClosedByPeer(fd, std::chrono::milliseconds(150))) {
      cut = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(cut);
  // Cut near its deadline (generous: a loaded machine), not after the whole trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(StillServes(server));
}

TEST(AccountServerAttack, TheConnectionCapClosesTheSurplusAndRecovers) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--max-connections", "20"}});
  ASSERT_TRUE(server.started()) << server.startError();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(ConnectFrom("127.0.0.1", server.port()));
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(server.pid()) >= 20; }, std::chrono::seconds(10)));
  RawAnswer surplus = RawExchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(surplus.status, 0);
  EXPECT_TRUE(surplus.closed);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return StillServes(server); }, std::chrono::seconds(10)));
}

// One host holds a whole IPv6 /64: connections from several of its
// addresses count against one source's bound, and another /64 is served.
// Real connections from addresses added to lo in a namespace of the test's own.
TEST(AccountServerAttack, ConnectionsFromOneIpv6Slash64CountAsOneSource) {
  std::string why;
  if (!EnterOwnNetworkNamespace(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(AddLoopbackAddresses({"fd00:1::2/64", "fd00:1::3/64", "fd00:1::4/64", "fd00:2::2/64"}, &why)) << why;
  AccountServerOptions options{false, "vh", "", {"--max-connections-per-address", "4"}};
  options.listenHost = "[::1]";
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> held;
  for (const char* from : {"fd00:1::2", "fd00:1::3"}) {
    for (int i = 0; i < 2; ++i) {
      held.push_back(ConnectFrom(from, server.port()));
      ASSERT_GE(held.back(), 0) << from;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(server.pid()) >= held.size(); }, std::chrono::seconds(10)));
  const RawAnswer surplus = RawExchange(server.port(), healthz, "fd00:1::4");
  EXPECT_EQ(surplus.status, 0) << "a third address of the same /64 was served";
  EXPECT_TRUE(surplus.closed);
  EXPECT_EQ(RawExchange(server.port(), healthz, "fd00:2::2").status, 200);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return RawExchange(server.port(), healthz, "fd00:1::4").status == 200; },
                        std::chrono::seconds(10)));
}

// More half-sent requests, from several addresses, than a login shell's
// open-file limit holds: another address is answered while they wait.
TEST(AccountServerAttack, HalfSentRequestsFromManyAddressesDoNotHoldAnother) {
  constexpr int kAddresses = 5;
  constexpr int kPerAddress = 250;  // under the per-address cap
  constexpr rlim_t kShellSoftLimit = 1024;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kAddresses * kPerAddress + 300) GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low";
  // The server starts with the soft limit most shells give; the hard one is its to take.
  rlimit low = limit;
  low.rlim_cur = kShellSoftLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER, {false, "vh", "", {"--request-timeout", "120", "--quiet"}});
  rlimit high = limit;
  high.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
  ASSERT_TRUE(server.started()) << server.startError();

  const std::string halfSent = "POST /vexi/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> held;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = ConnectFrom(from, server.port());
      ASSERT_GE(fd, 0) << from << " #" << i;
      held.push_back(fd);
      SendAll(fd, halfSent);
    }
  }
  WaitUntil([&] { return OpenDescriptors(server.pid()) >= held.size(); }, std::chrono::seconds(20));
  RawAnswer probe = RawExchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.20");
  EXPECT_EQ(probe.status, 200) << OpenDescriptors(server.pid()) << " descriptors open in the server";
  // Answered while every half-sent request was still held, not after their deadline.
  size_t cut = 0;
  for (int fd : held) cut += WaitClosedByPeer(fd, std::chrono::milliseconds(0)) ? 1 : 0;
  EXPECT_EQ(cut, 0u);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return StillServes(server); }, std::chrono::seconds(20)));
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(AccountServerAttack, LiveChannelFloodsOversizedFramesAndSilenceAreClosed) {
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER,
                              {false, "vh", "", {"--request-timeout", "1", "--idle-timeout", "2", "--max-frame-bytes", "4096"}});
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer account = server.registerAccount("ned@example.org", kPassword);
  ASSERT_EQ(account.status, 200);
  const std::string token = account.body["accessToken"];

  AccountLiveClient big;
  ASSERT_TRUE(big.open(server, token));
  big.ws().sendText(std::string(8192, ' '));
  EXPECT_EQ(big.ws().waitForClose(10000).code, 1009);

  AccountLiveClient flood;
  ASSERT_TRUE(flood.open(server, token));
  flood.helloApp();
  for (int i = 0; i < 500 && flood.send({{"type", "ping"}}); ++i) {
  }
  EXPECT_EQ(flood.ws().waitForClose(10000).code, 1008);

  AccountLiveClient mute;  // never says hello
  ASSERT_TRUE(mute.open(server, token));
  EXPECT_EQ(mute.ws().waitForClose(10000).code, 1008);

  AccountLiveClient quiet;  // says hello, then nothing: the idle rule
  ASSERT_TRUE(quiet.open(server, token));
  quiet.helloApp();
  ASSERT_FALSE(quiet.next("devices").is_null());
  EXPECT_EQ(quiet.ws().waitForClose(15000).code, 1001);

  AccountLiveClient stranger;
  EXPECT_FALSE(stranger.open(server, "0123456789abcdef"));
  EXPECT_EQ(stranger.ws().httpStatus(), 401);
  EXPECT_TRUE(StillServes(server));
}

TEST(AccountServerAttack, ThousandsOfLiveChannelsStayBoundedAndAreReleased) {
  constexpr int kChannels = 3000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2 * kChannels + 200) GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  AccountServerProcess server(ORVAN_ACCOUNT_SERVER,
                              {false, "vh", "", {"--max-live-per-account", std::to_string(kChannels), "--quiet"}});
  ASSERT_TRUE(server.started()) << server.startError();
  AccountAnswer account = server.registerAccount("ola@example.org", kPassword);
  ASSERT_EQ(account.status, 200);
  const std::string token = account.body["accessToken"];
  const size_t baseDescriptors = OpenDescriptors(server.pid());
  const size_t baseKiB = ResidentKiB(server.pid());

  std::vector<std::unique_ptr<WsTestClient>> channels;
  for (int i = 0; i < kChannels; ++i) {
    auto ws = std::make_unique<WsTestClient>();
    ASSERT_TRUE(ws->connect(server.liveUrl(), token)) << i << ": " << ws->error();
    channels.push_back(std::move(ws));
  }
  // One more for this account is refused.
  WsTestClient surplus;
  EXPECT_FALSE(surplus.connect(server.liveUrl(), token));
  EXPECT_EQ(surplus.httpStatus(), 429);
  const size_t grownKiB = ResidentKiB(server.pid()) - baseKiB;
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(grownKiB, static_cast<size_t>(kChannels) * 64) << "KiB per channel: " << grownKiB / kChannels;
  }
  EXPECT_LE(OpenDescriptors(server.pid()), baseDescriptors + kChannels + 16);
  EXPECT_TRUE(StillServes(server));

  channels.clear();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(server.pid()) <= baseDescriptors + 4; }, std::chrono::seconds(20)))
      << OpenDescriptors(server.pid()) << " descriptors open, " << baseDescriptors << " before";
  WsTestClient again;
  EXPECT_TRUE(again.connect(server.liveUrl(), token)) << again.error();
}

}  // namespace
}  // namespace orvan::test
