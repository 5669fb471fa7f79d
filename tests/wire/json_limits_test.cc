#include "wire/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace orvan::wire {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimitsTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int maxDepth;
    bool tooDeep;
  };
  const Case cases[] = {
      {Nested(3), 3, false},
      {Nested(4), 3, true},
      {R"({"a":{"b":[1]}})", 3, false},
      {R"({"a":{"b":[[1]]}})", 3, true},
      {R"(["[[[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[", 1])", 1, false},
      {R"(["\\", [[1]]])", 2, true},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestedDeeperThan(c.text, c.maxDepth), c.tooDeep) << c.text;
  }
}

TEST(JsonLimitsTest, CommentsHoldNoBracketsWhereTheTextMayHaveThem) {
  struct Case {
    std::string text;
    bool tooDeep;
  };
  const Case cases[] = {
      {"// [[[[ a note\n{\"a\": 1}", false},
      {"/* {{{{ */ [1] /* ]]] */", false},
      {"{\"url\": \"http://x/[[[[\"} // ok", false},
      {"// note\n[[[[1]]]]", true},
      {"/* unclosed [[[[", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestedDeeperThan(c.text, 3, JsonComments::kAllowed), c.tooDeep) << c.text;
  }
  // Without comments allowed the brackets in them count.
  EXPECT_TRUE(JsonNestedDeeperThan("// [[[[\n1", 3));
}

TEST(JsonLimitsTest, BoundedParseRefusesDeepTextWithoutBuildingIt) {
  EXPECT_TRUE(ParseJsonBounded(Nested(100000)).is_discarded());
  EXPECT_TRUE(ParseJsonBounded("{not json").is_discarded());
  EXPECT_FALSE(ParseJsonBounded(Nested(kMaxJsonNesting)).is_discarded());
  EXPECT_EQ(ParseJsonBounded(R"({"k":[1,2]})")["k"][1], 2);
}

}  // namespace
}  // namespace orvan::wire
