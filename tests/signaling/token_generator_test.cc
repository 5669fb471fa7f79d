#include "signaling/token_generator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/log_capture.h"
#include "wire/hmac_hex.h"

namespace orvan {
namespace {

using orvan::test::LogCapture;

// name -> value of a query text, values as written (still encoded).
std::map<std::string, std::string> QueryFields(const std::string& query) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = query.find('&', start);
    const std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t equals = pair.find('=');
    fields[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

TEST(TokenManagerTest, TokenCarriesTimesAndSignatureOverRawValues) {
  LogCapture log;
  const int64_t before = TokenManager::getCurrentTimestamp();
  const GeneratedToken generated = TokenManager::generateToken("app1", "user1", "call1", "secret", 3600);
  const int64_t after = TokenManager::getCurrentTimestamp();

  const auto fields = QueryFields(generated.token);
  ASSERT_EQ(fields.size(), 6u) << generated.token;
  const std::string prefix = "appid=app1&userid=user1&callid=call1&signtime=";
  ASSERT_EQ(generated.token.substr(0, prefix.size()), prefix);
  const int64_t signTime = std::stoll(fields.at("signtime"));
  EXPECT_GE(signTime, before);
  EXPECT_LE(signTime, after);
  EXPECT_EQ(fields.at("exprtime"), std::to_string(signTime + 3600));
  EXPECT_EQ(generated.expiresAt, signTime + 3600);
  EXPECT_EQ(fields.at("sign"), wire::HmacSha256Hex(
                                   "secret", "app1user1call1" + fields.at("signtime") + fields.at("exprtime")));
  EXPECT_TRUE(log.contains("Generated token, expires at: " + std::to_string(generated.expiresAt)));
  EXPECT_FALSE(log.contains("secret"));
}

TEST(TokenManagerTest, ValuesArePercentEncodedInTheTextButSignedRaw) {
  const GeneratedToken generated = TokenManager::generateToken("a&b=c", "\xC3\xBC x", "id-1._~", "k", 60);
  const auto fields = QueryFields(generated.token);
  ASSERT_EQ(fields.size(), 6u) << generated.token;
  EXPECT_EQ(fields.at("appid"), "a%26b%3Dc");
  EXPECT_EQ(fields.at("userid"), "%C3%BC%20x");
  EXPECT_EQ(fields.at("callid"), "id-1._~");
  EXPECT_EQ(fields.at("sign"), wire::HmacSha256Hex("k", "a&b=c\xC3\xBC xid-1._~" + fields.at("signtime") +
                                                                    fields.at("exprtime")));
}

TEST(TokenManagerTest, ExpiryFollowsTheWallClock) {
  const GeneratedToken immediate = TokenManager::generateToken("a", "u", "c", "k", 0);
  EXPECT_TRUE(TokenManager::isTokenExpired(immediate.expiresAt));

  const int64_t now = TokenManager::getCurrentTimestamp();
  EXPECT_FALSE(TokenManager::isTokenExpired(now + 100));
  EXPECT_TRUE(TokenManager::isTokenExpired(now - 1));
  // A generous window: the clock may tick between the two readings.
  EXPECT_GE(TokenManager::getSecondsUntilExpiry(now + 100), 98);
  EXPECT_LE(TokenManager::getSecondsUntilExpiry(now + 100), 100);
  EXPECT_LT(TokenManager::getSecondsUntilExpiry(now - 10), -9);
}

}  // namespace
}  // namespace orvan
