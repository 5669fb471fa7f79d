#include "wire/join_token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/base64.h"
#include "wire/hmac_hex.h"

namespace orvan::wire {
namespace {

constexpr char kKey[] = "server-key";
constexpr int64_t kNow = 1700000000;

std::string Encode(const std::string& decoded) { return Base64Encode(decoded); }

std::string Decode(const std::string& token) {
  std::string decoded;
  EXPECT_TRUE(Base64Decode(token, &decoded));
  return decoded;
}

// A token signed like the server signs, over whatever fields it is given.
std::string Signed(const std::string& signedPart, const std::string& key = kKey) {
  return Encode(signedPart + "|" + HmacSha256Hex(key, signedPart));
}

JoinToken Sample(int64_t expire = kNow + 60, bool interactive = true) {
  JoinToken token;
  token.vhost = "vh";
  token.channel = "room";
  token.user = "alice";
  token.expire = expire;
  token.interactive = interactive;
  return token;
}

TEST(JoinTokenTest, MintWritesTheSignedFieldsAsPaddedBase64) {
  const std::string token = MintJoinToken(Sample(1700000060, false), kKey);
  const std::string signedPart = "vh|room|alice|1700000060|0";
  EXPECT_EQ(Decode(token), signedPart + "|" + HmacSha256Hex(kKey, signedPart));
  EXPECT_EQ(token, Signed(signedPart));
}

TEST(JoinTokenTest, MintedTokensVerifyInEveryAcceptedSpelling) {
  for (bool interactive : {true, false}) {
    const std::string minted = MintJoinToken(Sample(kNow + 1, interactive), kKey);
    std::string urlSafe = minted;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string unpadded = urlSafe;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (const std::string& text : {minted, urlSafe, unpadded}) {
      JoinToken out;
      ASSERT_EQ(VerifyJoinToken(text, kKey, kNow, &out), JoinTokenCheck::kOk) << text;
      EXPECT_EQ(out.vhost, "vh");
      EXPECT_EQ(out.channel, "room");
      EXPECT_EQ(out.user, "alice");
      EXPECT_EQ(out.expire, kNow + 1);
      EXPECT_EQ(out.interactive, interactive);
    }
  }
}

// The application mints its tokens with the mode spelled "interactive".
TEST(JoinTokenTest, TheModeWordInteractiveIsInteractive) {
  JoinToken out;
  ASSERT_EQ(VerifyJoinToken(Signed("vh|room|alice|1700000060|interactive"), kKey, kNow, &out), JoinTokenCheck::kOk);
  EXPECT_TRUE(out.interactive);
  EXPECT_EQ(VerifyJoinToken(Signed("vh|room|alice|1700000060|Interactive"), kKey, kNow, &out),
            JoinTokenCheck::kMalformed);
}

TEST(JoinTokenTest, VerifyRefusesWithTheReason) {
  const std::string good = MintJoinToken(Sample(), kKey);
  std::string tampered = Decode(good);
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherUser = Decode(good);
  otherUser.replace(otherUser.find("|alice|"), 7, "|bob|");
  const std::string upperMac = [&] {
    std::string decoded = Decode(good);
    for (size_t i = decoded.rfind('|') + 1; i < decoded.size(); ++i) {
      decoded[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(decoded[i])));
    }
    return Encode(decoded);
  }();
  struct Case {
    const char* name;
    std::string text;
    JoinTokenCheck check;
  };
  const std::vector<Case> cases = {
      {"empty", "", JoinTokenCheck::kMissing},
      {"not base64", "***", JoinTokenCheck::kMalformed},
      {"wrapped", good.substr(0, 8) + "\r\n" + good.substr(8), JoinTokenCheck::kMalformed},
      {"blank", " " + good, JoinTokenCheck::kMalformed},
      {"excess padding", good + "==", JoinTokenCheck::kMalformed},
      {"five fields", Encode(Decode(good).substr(0, Decode(good).rfind('|'))), JoinTokenCheck::kMalformed},
      {"seven fields", Signed("vh|room|alice|1700000060|1|x"), JoinTokenCheck::kMalformed},
      {"empty vhost", Signed("|room|alice|1700000060|1"), JoinTokenCheck::kMalformed},
      {"empty channel", Signed("vh||alice|1700000060|1"), JoinTokenCheck::kMalformed},
      {"empty user", Signed("vh|room||1700000060|1"), JoinTokenCheck::kMalformed},
      {"signed expire", Signed("vh|room|alice|+1700000060|1"), JoinTokenCheck::kMalformed},
      {"expire with junk", Signed("vh|room|alice|1700000060x|1"), JoinTokenCheck::kMalformed},
      {"empty expire", Signed("vh|room|alice||1"), JoinTokenCheck::kMalformed},
      {"19-digit expire", Signed("vh|room|alice|1000000000000000000|1"), JoinTokenCheck::kMalformed},
      {"interactive 2", Signed("vh|room|alice|1700000060|2"), JoinTokenCheck::kMalformed},
      {"interactive empty", Signed("vh|room|alice|1700000060|"), JoinTokenCheck::kMalformed},
      {"short signature", Encode("vh|room|alice|1700000060|1|abc"), JoinTokenCheck::kMalformed},
      {"upper-case signature", upperMac, JoinTokenCheck::kMalformed},
      {"wrong signature", Encode(tampered), JoinTokenCheck::kBadSignature},
      {"signature of another user", Encode(otherUser), JoinTokenCheck::kBadSignature},
      {"another key", Signed("vh|room|alice|1700000060|1", "other-key"), JoinTokenCheck::kBadSignature},
      {"expires now", MintJoinToken(Sample(kNow), kKey), JoinTokenCheck::kExpired},
      {"expired", MintJoinToken(Sample(kNow - 5), kKey), JoinTokenCheck::kExpired},
      {"18-digit expire", Signed("vh|room|alice|999999999999999999|1"), JoinTokenCheck::kOk},
  };
  for (const Case& c : cases) {
    JoinToken out = Sample(7);
    EXPECT_EQ(VerifyJoinToken(c.text, kKey, kNow, &out), c.check) << c.name;
    if (c.check != JoinTokenCheck::kOk) {
      EXPECT_EQ(out.expire, 7) << c.name << ": filled on refusal";
    }
  }
}

TEST(JoinTokenTest, UsableFieldsAreNotEmptyAndHoldNoSeparator) {
  EXPECT_TRUE(JoinTokenFieldIsUsable("room-1"));
  EXPECT_TRUE(JoinTokenFieldIsUsable("h\xC3\xA9"));
  EXPECT_FALSE(JoinTokenFieldIsUsable(""));
  EXPECT_FALSE(JoinTokenFieldIsUsable("a|b"));
  EXPECT_FALSE(JoinTokenFieldIsUsable("|"));
}

TEST(JoinTokenTest, SplitKeepsEmptyFields) {
  struct Case {
    std::string text;
    std::vector<std::string_view> fields;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"|", {"", ""}},
      {"a||b|", {"a", "", "b", ""}},
      {"|a", {"", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitJoinTokenFields(c.text), c.fields) << c.text;
}

// The client's reading: identity and expire, nothing of the server's part.
TEST(JoinTokenTest, ReadTakesTheFirstFourFields) {
  struct Case {
    std::string decoded;
    bool valid;
    int64_t expire;
  };
  const std::vector<Case> cases = {
      {"vh|room|alice|42|1|sig", true, 42},
      {"vh|room|alice|42|1|sig|extra", true, 42},
      {"vh|room|alice|  -17x|1|sig", true, -17},
      {"vh|room|alice|+5|1|sig", true, 5},
      {"vh|room|alice|abc|1|sig", true, 0},
      {"vh|room|alice||1|sig", true, 0},
      {"vh|room|alice|9223372036854775807|1|sig", true, INT64_MAX},
      {"vh|room|alice|-9223372036854775808|1|sig", true, INT64_MIN},
      {"vh|room|alice|9223372036854775808|1|sig", true, 0},  // out of range
      {"vh|room|alice|99999999999999999999|1|sig", true, 0},
      {"vh|room|alice|42|1", false, 0},  // five fields
      {"vh|room||42|1|sig", false, 0},
      {"vh||alice|42|1|sig", false, 0},
      {"|room|alice|42|1|sig", false, 0},
  };
  for (const Case& c : cases) {
    const std::optional<JoinTokenClaims> claims = ReadJoinToken(Encode(c.decoded));
    ASSERT_EQ(claims.has_value(), c.valid) << c.decoded;
    if (!c.valid) continue;
    EXPECT_EQ(claims->expire, c.expire) << c.decoded;
    EXPECT_EQ(claims->vhost, "vh");
    EXPECT_EQ(claims->channel, "room");
    EXPECT_EQ(claims->user, "alice");
  }
}

TEST(JoinTokenTest, ReadRefusesTextThatDoesNotDecode) {
  const std::string token = Encode("vh|room|alice|42|1|sig");
  ASSERT_TRUE(ReadJoinToken(token));
  std::string urlSafeUnpadded = token;
  for (char& c : urlSafeUnpadded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (urlSafeUnpadded.back() == '=') urlSafeUnpadded.pop_back();
  EXPECT_TRUE(ReadJoinToken(urlSafeUnpadded));

  // The same refusals as the server's: a token it would refuse to decode is
  // not read here either.
  for (const std::string& text :
       {std::string(), std::string("*"), std::string("a.b"), std::string("T"), std::string("===="),
        token + ".", token + "T", " " + token, token.substr(0, 8) + "\n" + token.substr(8)}) {
    EXPECT_FALSE(ReadJoinToken(text)) << text;
  }
}

TEST(JoinTokenTest, ReadVhostReturnsTheFirstDecodedField) {
  struct Case {
    std::string token;
    std::string vhost;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a.b", ""},
      {Encode("live.example|x"), "live.example"},
      {Encode("only-vhost"), "only-vhost"},
      {Encode("|room|alice|1|1|s"), ""},
      {Encode("vh|room|alice|42|1|sig"), "vh"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadJoinTokenVhost(c.token), c.vhost) << c.token;
}

}  // namespace
}  // namespace orvan::wire
