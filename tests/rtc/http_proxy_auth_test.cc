// Answers to HTTP proxy challenges: Basic, Digest with MD5 and SHA-256
// (RFC 7616's worked example), with and without qop, the challenge parser,
// and what is not answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/http_proxy_auth.h"
#include "wire/base64.h"

namespace orvan::test {
namespace {

using internal::HttpAuthOutcome;

struct Answer {
  HttpAuthOutcome outcome;
  std::string response;
  std::string scheme;
};

Answer Authenticate(const std::string& challenge, const std::string& user, const std::string& password,
                    const std::string& method = "CONNECT", const std::string& uri = "/",
                    const std::string& cnonce = "0a4f113b") {
  const internal::SecretText secret(password);
  internal::HttpAuthRequest request{method, uri, user, &secret, cnonce};
  Answer answer;
  answer.outcome = internal::HttpAuthenticate(challenge, request, &answer.response, &answer.scheme);
  return answer;
}

// RFC 7616, section 3.9.1.
constexpr char kRfcRealm[] = "http-auth@example.org";
constexpr char kRfcNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr char kRfcOpaque[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr char kRfcCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

std::string RfcChallenge(const std::string& algorithm) {
  return std::string("Digest realm=\"") + kRfcRealm + "\", qop=\"auth, auth-int\", algorithm=" + algorithm +
         ", nonce=\"" + kRfcNonce + "\", opaque=\"" + kRfcOpaque + "\"";
}

TEST(HttpProxyAuthTest, DigestAnswersMatchTheStandardsWorkedExample) {
  const struct {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    const Answer answer =
        Authenticate(RfcChallenge(c.algorithm), "Mufasa", "Circle of Life", "GET", "/dir/index.html", kRfcCnonce);
    ASSERT_EQ(answer.outcome, HttpAuthOutcome::kRespond) << c.algorithm;
    EXPECT_EQ(answer.scheme, "Digest");
    const std::string expected =
        std::string("Digest username=\"Mufasa\", realm=\"") + kRfcRealm + "\", nonce=\"" + kRfcNonce +
        "\", uri=\"/dir/index.html\", algorithm=" + c.algorithm + ", qop=auth, nc=00000001, cnonce=\"" +
        kRfcCnonce + "\", response=\"" + c.response + "\", opaque=\"" + kRfcOpaque + "\"";
    EXPECT_EQ(answer.response, expected) << c.algorithm;
  }
}

TEST(HttpProxyAuthTest, ChallengesAreAnsweredOrRefusedByRule) {
  struct Case {
    const char* what;
    std::string challenge;
    std::string user;
    std::string password;
    HttpAuthOutcome outcome;
    std::string response;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"basic, empty password", "Basic realm=\"proxy\"", "u", "", HttpAuthOutcome::kRespond, "Basic dTo="},
      {"basic keeps the scheme as written", "basic realm=x", "user", "pass", HttpAuthOutcome::kRespond,
       "basic " + wire::Base64Encode(std::string("user:pass"))},
      {"basic without a user", "Basic realm=x", "", "pass", HttpAuthOutcome::kCredentials, ""},
      {"digest without a user", "Digest realm=x, nonce=y", "", "pass", HttpAuthOutcome::kCredentials, ""},
      {"digest without qop", "digest realm=\"r\", nonce=\"n\"", "u", "p", HttpAuthOutcome::kRespond, ""},
      {"NTLM", "NTLM", "u", "p", HttpAuthOutcome::kIgnore, ""},
      {"Negotiate", "Negotiate", "u", "p", HttpAuthOutcome::kIgnore, ""},
      {"digest with an unknown algorithm", "Digest realm=r, nonce=n, algorithm=SHA-512-256", "u", "p",
       HttpAuthOutcome::kIgnore, ""},
      {"digest offering only auth-int", "Digest realm=r, nonce=n, qop=\"auth-int\"", "u", "p",
       HttpAuthOutcome::kIgnore, ""},
      {"empty challenge", "", "u", "p", HttpAuthOutcome::kIgnore, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = Authenticate(c.challenge, c.user, c.password);
    EXPECT_EQ(answer.outcome, c.outcome) << c.what;
    if (!c.response.empty()) EXPECT_EQ(answer.response, c.response) << c.what;
  }
}

TEST(HttpProxyAuthTest, DigestWithoutQopHashesNonceAlone) {
  const Answer answer = Authenticate("digest realm=\"r\", nonce=\"n\"", "u", "p");
  ASSERT_EQ(answer.outcome, HttpAuthOutcome::kRespond);
  EXPECT_EQ(answer.response.rfind("digest username=\"u\"", 0), 0u) << answer.response;
  for (const char* absent : {", qop=", ", nc=", ", cnonce=", "algorithm", "opaque"}) {
    EXPECT_EQ(answer.response.find(absent), std::string::npos) << absent;
  }
  // MD5(MD5("u:r:p") ":" "n" ":" MD5("CONNECT:/")), computed apart.
  EXPECT_NE(answer.response.find("response=\"34a413499987e42826a46f2a321f19f9\""), std::string::npos)
      << answer.response;
}

TEST(HttpProxyAuthTest, ParserKeepsQuotesEscapesTokensAndCase) {
  const auto attributes =
      internal::ParseHttpAuthChallenge("Digest Realm=\"x\", realm=\"a\\\"b\", nonce=abc==, qop=auth,stale=TRUE");
  ASSERT_GE(attributes.size(), 6u);
  EXPECT_EQ(attributes[0].first, "Digest");
  std::string value;
  EXPECT_TRUE(internal::HttpHasAttribute(attributes, "realm", &value));
  EXPECT_EQ(value, "a\"b");
  EXPECT_TRUE(internal::HttpHasAttribute(attributes, "nonce", &value));
  EXPECT_EQ(value, "abc==");
  EXPECT_TRUE(internal::HttpHasAttribute(attributes, "stale", &value));
  EXPECT_EQ(value, "TRUE");
  EXPECT_FALSE(internal::HttpHasAttribute(attributes, "REALM", nullptr));
  EXPECT_EQ(internal::QuoteHttpValue("a\"b\\c"), "\"a\\\"b\\\\c\"");

  // A base64 token with padding stays one name.
  const auto token = internal::ParseHttpAuthChallenge("Negotiate YIIB==");
  ASSERT_EQ(token.size(), 2u);
  EXPECT_EQ(token[1].first, "YIIB==");

  // Only "Realm" given: no realm, an empty one is answered.
  const Answer answer = Authenticate("Digest Realm=\"x\", nonce=\"n\"", "u", "p");
  EXPECT_NE(answer.response.find("realm=\"\""), std::string::npos) << answer.response;
  // An escaped quote in the realm is escaped again in the answer.
  const Answer escaped = Authenticate("Digest realm=\"a\\\"b\", nonce=\"n\"", "u", "p");
  EXPECT_NE(escaped.response.find("realm=\"a\\\"b\""), std::string::npos) << escaped.response;
}

TEST(HttpProxyAuthTest, StrongestOfferedSchemeRanksFirst) {
  EXPECT_GT(internal::HttpAuthStrength("Digest realm=r, nonce=n, algorithm=SHA-256"),
            internal::HttpAuthStrength("Digest realm=r, nonce=n"));
  EXPECT_GT(internal::HttpAuthStrength("Digest realm=r, nonce=n, algorithm=MD5"),
            internal::HttpAuthStrength("Basic realm=r"));
  EXPECT_GT(internal::HttpAuthStrength("Basic realm=r"), internal::HttpAuthStrength("NTLM"));
  EXPECT_EQ(internal::HttpAuthStrength("Digest realm=r, nonce=n, qop=auth-int"), 0);
}

TEST(HttpProxyAuthTest, FreshClientNonceForEveryAnswer) {
  const internal::SecretText secret("p");
  internal::HttpAuthRequest request{"CONNECT", "/", "u", &secret, ""};
  std::string first, second, scheme;
  ASSERT_EQ(internal::HttpAuthenticate("Digest realm=r, nonce=n, qop=auth", request, &first, &scheme),
            HttpAuthOutcome::kRespond);
  ASSERT_EQ(internal::HttpAuthenticate("Digest realm=r, nonce=n, qop=auth", request, &second, &scheme),
            HttpAuthOutcome::kRespond);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace orvan::test
