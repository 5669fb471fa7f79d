#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "shell/signaling_token.h"
#include "wire/base64.h"
#include "wire/join_token.h"

namespace kestov {
namespace {

constexpr int64_t kNow = 1700000000;

// The signature computed here with OpenSSL directly, not through our helpers.
std::string ReferenceHmacHex(const std::string& key, const std::string& data) {
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

std::vector<std::string> Fields(const std::string& token) {
  std::string decoded;
  EXPECT_TRUE(orvan::wire::Base64Decode(token, &decoded));
  std::vector<std::string> fields;
  for (auto f : orvan::wire::SplitJoinTokenFields(decoded)) fields.emplace_back(f);
  return fields;
}

TEST(SignalingToken, InteractiveIds) {
  const std::pair<const char*, bool> cases[] = {
      {"abcXYZ019", true}, {"", false}, {"a-b", false}, {"a_b", false}, {"a b", false},
      {"ä", false},        {"1", true}};
  for (auto& [id, valid] : cases) EXPECT_EQ(SignalingToken::isValidInteractiveId(id), valid) << id;
}

TEST(SignalingToken, Lifetimes) {
  const std::pair<double, int64_t> cases[] = {
      {0, 85800}, {-5, 85800}, {3600.9, 3600}, {86400, 85800}, {1e12, 85800}, {1, 1}};
  for (auto& [valid, lifetime] : cases) {
    auto token = SignalingToken::tokenAt(kNow, "chan1", "user1", "v.host", "key", valid);
    ASSERT_TRUE(token) << valid;
    EXPECT_EQ(Fields(*token)[3], std::to_string(kNow + lifetime)) << valid;
  }
}

TEST(SignalingToken, RefusedInputs) {
  struct Case {
    const char* channel;
    const char* user;
    const char* vhost;
    const char* key;
  };
  const Case cases[] = {{"c", "u", "", "k"}, {"c", "u", "v", ""}, {"c-1", "u", "v", "k"},
                        {"c", "u_1", "v", "k"}, {"", "u", "v", "k"}};
  for (const auto& c : cases)
    EXPECT_FALSE(SignalingToken::tokenAt(kNow, c.channel, c.user, c.vhost, c.key, 60))
        << c.channel << "/" << c.user << "/" << c.vhost << "/" << c.key;
}

TEST(SignalingToken, SixFieldsSignedWithTheKey) {
  auto token = SignalingToken::tokenAt(kNow, "123456789", "ctrl01", "kv.example", "Secret16Letters0", 600);
  ASSERT_TRUE(token);
  auto f = Fields(*token);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], "kv.example");
  EXPECT_EQ(f[1], "123456789");
  EXPECT_EQ(f[2], "ctrl01");
  EXPECT_EQ(f[3], std::to_string(kNow + 600));
  EXPECT_EQ(f[4], "interactive");
  std::string payload = f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4];
  EXPECT_EQ(f[5], ReferenceHmacHex("Secret16Letters0", payload));
  // The same inputs give the same token; the SDK's reader takes it.
  EXPECT_EQ(*token, *SignalingToken::tokenAt(kNow, "123456789", "ctrl01", "kv.example", "Secret16Letters0", 600));
  auto claims = orvan::wire::ReadJoinToken(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->channel, "123456789");
  EXPECT_EQ(claims->expire, kNow + 600);
}

}  // namespace
}  // namespace kestov
