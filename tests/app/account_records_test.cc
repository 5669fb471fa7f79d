#include "account/account_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestov {
namespace {

TEST(AccountRecordsTest, DeviceListKeepsOrderAndSkipsWhatIsNotADevice) {
  const auto devices = ParseDevices(nlohmann::json::parse(R"({"devices":[
      {"deviceId":"a1","name":"办公室","platform":"linux","mine":true,"online":1,"controlled":true,"previewAt":1700000000123},
      {"deviceId":""}, {"deviceId":42}, "b2", ["c3"], {"name":"no id"},
      {"deviceId":"d4","online":false,"controlled":true,"previewAt":"17","mine":"yes","name":7},
      {"deviceId":"e5","online":true,"controlled":0,"previewAt":12.0}]})"));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].deviceId, "a1");
  EXPECT_EQ(devices[0].name, "办公室");
  EXPECT_EQ(devices[0].platform, "linux");
  EXPECT_TRUE(devices[0].mine && devices[0].online && devices[0].controlled);
  EXPECT_EQ(devices[0].previewAt, 1700000000123);
  // Controlled only counts while online; wrong types read as absent.
  EXPECT_EQ(devices[1].deviceId, "d4");
  EXPECT_FALSE(devices[1].controlled || devices[1].online || devices[1].mine);
  EXPECT_EQ(devices[1].previewAt, 0);
  EXPECT_EQ(devices[1].name, "");
  EXPECT_EQ(devices[2].deviceId, "e5");
  EXPECT_TRUE(devices[2].online);
  EXPECT_FALSE(devices[2].controlled);
  EXPECT_EQ(devices[2].previewAt, 12);

  for (const char* text : {R"({})", R"({"devices":{}})", R"([])", R"({"devices":"a"})", R"({"devices":[{"previewAt":1e300,"deviceId":"x"}]})"}) {
    const auto parsed = ParseDevices(nlohmann::json::parse(text));
    EXPECT_TRUE(parsed.empty() || parsed[0].previewAt == 0) << text;
  }
}

TEST(AccountRecordsTest, ErrorTextNamesKnownKeysAndShowsUnknownOnesWithTheStatus) {
  struct Case {
    int64_t status;
    const char* code;
    const char* text;
  } cases[] = {
      {0, "network", "连不上服务器,请检查网络"},
      {429, "vexi_login_locked", "密码错误次数太多,请 15 分钟后再试"},
      {401, "vexi_token_invalid", "登录已失效,请重新登录"},
      {503, "", "请求失败(503 )"},
      {200, "unexpected", "请求失败(200 unexpected)"},
      {418, "vexi_invented_later", "请求失败(418 vexi_invented_later)"},
  };
  for (const Case& c : cases) EXPECT_EQ(VexiAccountResult::Failure(c.status, c.code).errorText(), c.text) << c.code;
}

}  // namespace
}  // namespace kestov
