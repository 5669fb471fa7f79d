// The CONNECT exchange read from a proxy's replies: the request bytes, the
// tunnel, refusals, answered challenges on the same or a new connection,
// refused credentials, and the bounds on what a proxy may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/http_connect_handshake.h"
#include "wire/base64.h"

namespace orvan::test {
namespace {

using internal::HttpConnectHandshake;
using Step = HttpConnectHandshake::Step;

HttpConnectHandshake Make(const std::string& user = "user", const std::string& password = "secret") {
  internal::HttpProxyCredentials credentials{user, internal::SecretText(password)};
  return HttpConnectHandshake("192.0.2.1:3478", "192.0.2.1", "", std::move(credentials));
}

Step Feed(HttpConnectHandshake& handshake, const std::string& bytes, size_t* consumed = nullptr) {
  size_t used = 0;
  const Step step = handshake.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used);
  if (consumed != nullptr) *consumed = used;
  return step;
}

TEST(HttpConnectHandshakeTest, RequestNamesTheDestinationAndAsksToKeepTheConnection) {
  HttpConnectHandshake handshake = Make();
  EXPECT_EQ(handshake.request(),
            "CONNECT 192.0.2.1:3478 HTTP/1.0\r\nUser-Agent: \r\nHost: 192.0.2.1\r\nContent-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(HttpConnectHandshakeTest, SuccessOpensTheTunnelAndLeavesTheDestinationsBytes) {
  const std::vector<std::string> replies = {
      "HTTP/1.0 200 OK\r\n\r\n",
      "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n",
      "HTTP/1.1 200 \n\n",
  };
  for (const std::string& reply : replies) {
    HttpConnectHandshake handshake = Make();
    handshake.request();
    size_t consumed = 0;
    EXPECT_EQ(Feed(handshake, reply + "STUN", &consumed), Step::kTunnel) << reply;
    EXPECT_EQ(consumed, reply.size()) << reply;
  }
  // Byte by byte.
  HttpConnectHandshake handshake = Make();
  handshake.request();
  const std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
  for (size_t i = 0; i + 1 < reply.size(); ++i) EXPECT_EQ(Feed(handshake, reply.substr(i, 1)), Step::kNeedMore);
  EXPECT_EQ(Feed(handshake, reply.substr(reply.size() - 1)), Step::kTunnel);
}

TEST(HttpConnectHandshakeTest, RefusalsFailOnlyAtTheEndOfTheHeaders) {
  struct Case {
    const char* what;
    std::string reply;
    int error;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"forbidden", "HTTP/1.0 403 Forbidden\r\nX: y\r\n\r\n", 0, "status 403"},
      {"unreadable status", "SSH-2.0-OpenSSH\r\n", 0, "unreadable proxy status line"},
      {"only NTLM", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n\r\n", 0,
       "Unsupported authentication methods: NTLM, Negotiate"},
      {"407 without a challenge", "HTTP/1.1 407 Auth\r\n\r\n", 0, "without a challenge"},
      {"content length in hexadecimal", "HTTP/1.1 407 Auth\r\nContent-Length: 0x10\r\n\r\n", 0,
       "unreadable Content-Length"},
      {"401 from the proxy", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n\r\n", 13,
       "refused the credentials with status 401"},
  };
  for (const Case& c : cases) {
    HttpConnectHandshake handshake = Make();
    handshake.request();
    const size_t cut = c.reply.size() - 2;
    const Step early = Feed(handshake, c.reply.substr(0, cut));
    const Step step = early == Step::kNeedMore ? Feed(handshake, c.reply.substr(cut)) : early;
    EXPECT_EQ(step, Step::kFailed) << c.what;
    EXPECT_EQ(handshake.error(), c.error) << c.what;
    EXPECT_NE(handshake.reason().find(c.reason), std::string::npos) << c.what << ": " << handshake.reason();
  }
  HttpConnectHandshake handshake = Make();
  handshake.request();
  EXPECT_EQ(Feed(handshake, "HTTP/1.0 403 Forbidden\r\nX: y\r\n"), Step::kNeedMore);
}

const std::string kBasic407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n";

TEST(HttpConnectHandshakeTest, ChallengeIsAnsweredOnTheSameConnectionOnlyWhenItStaysOpen) {
  struct Case {
    const char* what;
    std::string reply;
    Step step;
  };
  const std::vector<Case> cases = {
      {"keep-alive with a body", kBasic407 + "Content-Length: 10\r\nProxy-Connection: Keep-Alive\r\n\r\n0123456789",
       Step::kResend},
      {"keep-alive, body length written with a leading zero", kBasic407 +
       "Content-Length: 010\r\nConnection: keep-alive\r\n\r\n0123456789", Step::kResend},
      {"keep-alive, no body", kBasic407 + "Content-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n", Step::kResend},
      {"no keep-alive", kBasic407 + "Content-Length: 10\r\n\r\n", Step::kReconnect},
      {"keep-alive, body of unknown length", kBasic407 + "Proxy-Connection: keep-alive\r\n\r\n", Step::kReconnect},
      {"keep-alive, chunked body", kBasic407 +
       "Proxy-Connection: keep-alive\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Step::kReconnect},
  };
  for (const Case& c : cases) {
    HttpConnectHandshake handshake = Make();
    EXPECT_EQ(handshake.request().find("Proxy-Authorization"), std::string::npos);
    size_t consumed = 0;
    EXPECT_EQ(Feed(handshake, c.reply, &consumed), c.step) << c.what;
    EXPECT_EQ(consumed, c.reply.size()) << c.what;
    const std::string second = handshake.request();
    EXPECT_NE(second.find("Proxy-Authorization: Basic " + wire::Base64Encode(std::string("user:secret")) + "\r\n"),
              std::string::npos)
        << c.what << "\n" << second;
  }
}

TEST(HttpConnectHandshakeTest, RefusedOrMissingCredentialsFailWithAccessDenied) {
  {
    HttpConnectHandshake handshake = Make();
    handshake.request();
    EXPECT_EQ(Feed(handshake, kBasic407 + "\r\n"), Step::kReconnect);
    handshake.request();
    EXPECT_EQ(Feed(handshake, kBasic407 + "\r\n"), Step::kFailed);
    EXPECT_EQ(handshake.error(), 13);
    EXPECT_NE(handshake.reason().find("refused the credentials"), std::string::npos);
    EXPECT_EQ(handshake.reason().find("secret"), std::string::npos) << "no password in the reason";
  }
  {
    HttpConnectHandshake handshake = Make("", "");
    handshake.request();
    EXPECT_EQ(Feed(handshake, kBasic407 + "\r\n"), Step::kFailed);
    EXPECT_EQ(handshake.error(), 13);
  }
}

TEST(HttpConnectHandshakeTest, StaleDigestNonceIsAnsweredOnceMore) {
  const std::string digest =
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n\r\n";
  const std::string stale =
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true\r\n\r\n";
  HttpConnectHandshake handshake = Make();
  handshake.request();
  EXPECT_EQ(Feed(handshake, digest), Step::kReconnect);
  EXPECT_NE(handshake.request().find("nonce=\"n1\""), std::string::npos);
  EXPECT_EQ(Feed(handshake, stale), Step::kReconnect);
  EXPECT_NE(handshake.request().find("nonce=\"n2\""), std::string::npos);
  EXPECT_EQ(Feed(handshake, stale), Step::kFailed);
  EXPECT_EQ(handshake.error(), 13);
}

TEST(HttpConnectHandshakeTest, StrongestOfferedChallengeIsAnswered) {
  HttpConnectHandshake handshake = Make();
  handshake.request();
  EXPECT_EQ(Feed(handshake,
                 "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                 "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5\r\n"
                 "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n\r\n"),
            Step::kReconnect);
  const std::string request = handshake.request();
  EXPECT_NE(request.find("Proxy-Authorization: Digest "), std::string::npos) << request;
  EXPECT_NE(request.find("algorithm=SHA-256"), std::string::npos) << request;
}

TEST(HttpConnectHandshakeTest, OversizedRepliesAreRefused) {
  struct Case {
    const char* what;
    std::string reply;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"one long line", "HTTP/1.1 200 OK\r\nX: " + std::string(HttpConnectHandshake::kMaxLineBytes, 'a') + "\r\n\r\n",
       "line exceeds"},
      {"many headers", "HTTP/1.1 200 OK\r\n" + [] {
         std::string lines;
         while (lines.size() <= HttpConnectHandshake::kMaxHeaderBytes) lines += "X-Filler: " + std::string(100, 'b') + "\r\n";
         return lines;
       }() + "\r\n",
       "headers exceed"},
  };
  for (const Case& c : cases) {
    HttpConnectHandshake handshake = Make();
    handshake.request();
    size_t consumed = 0;
    EXPECT_EQ(Feed(handshake, c.reply, &consumed), Step::kFailed) << c.what;
    EXPECT_LT(consumed, c.reply.size()) << c.what;
    EXPECT_NE(handshake.reason().find(c.reason), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace orvan::test
