// The login sheet on Qt's offscreen platform, against a scripted server.
#include "account/login_sheet.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QWidget>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/vexi_account.h"
#include "account_responder.h"
#include "account_test_support.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov {
namespace {

using namespace std::chrono_literals;
using test::AccountResponder;

constexpr char kLogin[] = "/vexi/v1/auth/login";
constexpr char kCode[] = "/vexi/v1/auth/code";
constexpr char kVerify[] = "/vexi/v1/auth/verify-code";
constexpr char kRegister[] = "/vexi/v1/auth/register";
constexpr char kReset[] = "/vexi/v1/auth/reset-password";
constexpr char kTokens[] = R"({"accessToken":"A1","refreshToken":"R1","email":"me@example.com"})";

QString Q(const char* text) { return QString::fromUtf8(text); }

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  return orvan::test::WaitUntil(
      [&] {
        QApplication::processEvents();
        return condition();
      },
      timeout);
}

class LoginSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account.configure(server.baseUrl(), "vh", "dev1");
    LoginSheetOptions options;
    options.resendTickMs = 50;  // the 60 steps take 3 s
    sheet = LoginSheet::present(&window, account, [this](bool loggedIn) { completed = loggedIn; }, options);
    ASSERT_NE(sheet, nullptr);
  }
  void TearDown() override {
    if (LoginSheet::current()) LoginSheet::current()->reject();
    // No request may outlive the account and server of this test.
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
  }

  QLineEdit* field(const char* name) { return sheet->findChild<QLineEdit*>(name); }
  QPushButton* button(const char* name) { return sheet->findChild<QPushButton*>(name); }
  void type(const char* name, const QString& text) { field(name)->setText(text); }
  // Clicks and waits for the sheet's request, if one starts, to come back.
  void click(const char* name) {
    button(name)->click();
    ASSERT_TRUE(PumpUntil([&] { return !LoginSheet::current() || !sheet->busy(); }));
  }
  void expectError(const char* text) {
    EXPECT_EQ(sheet->message(), Q(text));
    EXPECT_TRUE(sheet->messageIsError());
  }

  orvan::test::TempDir dir;
  AccountResponder server;
  std::shared_ptr<AccountSessionStore> store = test::StoreIn(dir.path());
  VexiAccount account{store};
  QWidget window;
  LoginSheet* sheet = nullptr;
  std::optional<bool> completed;
};

TEST_F(LoginSheetTest, SignInShowsWhatWentWrongAndEndsSignedIn) {
  EXPECT_EQ(LoginSheet::present(&window, account, [](bool) {}), nullptr);  // one at a time
  EXPECT_FALSE(field("code")->isVisibleTo(sheet));
  click("submit");
  expectError("请填写邮箱");
  type("email", "  me@example.com \n");
  click("submit");
  expectError("请填写密码");

  server.on("POST", kLogin, [](const test::RecordedRequest& r) {
    const bool right = nlohmann::json::parse(r.body).value("password", "") == "right pass";
    return right ? test::ScriptedAnswer{200, kTokens}
                 : test::ScriptedAnswer{401, R"({"message":"vexi_bad_credentials"})"};
  });
  type("password", "wrong");  // sign-in takes any length
  click("submit");
  expectError("邮箱或密码不对");
  EXPECT_EQ(field("password")->text(), "wrong");  // fields keep their contents
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body).value("email", ""), "me@example.com");

  type("password", "right pass");
  click("submit");
  ASSERT_TRUE(PumpUntil([&] { return completed.has_value(); }));
  EXPECT_TRUE(*completed);
  EXPECT_TRUE(store->loggedIn());
  EXPECT_EQ(LoginSheet::current(), nullptr);
}

TEST_F(LoginSheetTest, RegistrationChecksTheCodeAndThePasswordThenSignsIn) {
  server.onJson("POST", kCode, 200, "{}");
  server.on("POST", kVerify, [](const test::RecordedRequest& r) {
    return nlohmann::json::parse(r.body).value("code", "") == "246810"
               ? test::ScriptedAnswer{200, R"({"ticket":"T1"})"}
               : test::ScriptedAnswer{400, R"({"message":"vexi_code_invalid"})"};
  });
  click("leftLink");
  EXPECT_EQ(sheet->mode(), LoginSheet::kRegister);
  type("email", "me@example.com");
  click("submit");
  expectError("请填写邮件里的验证码");
  type("code", "111111");
  click("submit");
  expectError("验证码不对或已过期,请重新获取");
  EXPECT_EQ(sheet->step(), 1);

  type("code", "246810");
  click("submit");
  EXPECT_EQ(sheet->step(), 2);
  EXPECT_FALSE(sheet->messageIsError());
  EXPECT_TRUE(field("email")->isReadOnly());
  struct Case {
    const char* password;
    const char* confirm;
    const char* error;
  };
  for (const Case& c : {Case{"1234567", "1234567", "密码至少 8 位"},
                        Case{"ééééééé", "éééééééé", "两次输入的密码不一样"}}) {  // 14 bytes is long enough
    type("password", Q(c.password));
    type("confirm", Q(c.confirm));
    click("submit");
    expectError(c.error);
  }
  // An expired ticket starts over at the code.
  server.onJson("POST", kRegister, 400, R"({"message":"vexi_ticket_invalid"})");
  type("confirm", Q("ééééééé"));
  click("submit");
  expectError("验证已超时,请重新获取验证码");
  EXPECT_EQ(sheet->step(), 1);
  EXPECT_EQ(field("password")->text(), "");

  type("code", "246810");
  click("submit");
  server.onJson("POST", kRegister, 200, kTokens);
  type("password", "long enough");
  type("confirm", "long enough");
  click("submit");
  ASSERT_TRUE(PumpUntil([&] { return completed.has_value(); }));
  EXPECT_TRUE(*completed);
  auto body = nlohmann::json::parse(server.requests().back().body);
  EXPECT_EQ(body.value("ticket", ""), "T1");
  EXPECT_EQ(body.value("clientDeviceId", ""), "dev1");
}

TEST_F(LoginSheetTest, ResetEndsInSignInWithTheEmailKept) {
  server.onJson("POST", kVerify, 400, R"({"message":"vexi_code_invalid"})");
  click("rightLink");
  EXPECT_EQ(sheet->mode(), LoginSheet::kReset);
  type("email", "me@example.com");
  type("code", "000000");
  click("submit");
  expectError("验证码不对或已过期,请重新获取");

  server.onJson("POST", kVerify, 200, R"({"ticket":"T9"})");
  server.onJson("POST", kReset, 200, "{}");
  click("submit");
  type("password", "new password");
  type("confirm", "new password");
  click("submit");
  EXPECT_EQ(sheet->mode(), LoginSheet::kSignIn);
  EXPECT_EQ(sheet->message(), Q("密码已重置,请用新密码登录"));
  EXPECT_FALSE(sheet->messageIsError());
  EXPECT_EQ(field("email")->text(), "me@example.com");
  EXPECT_EQ(field("password")->text(), "");
  EXPECT_FALSE(completed.has_value());
  EXPECT_FALSE(store->loggedIn());
}

TEST_F(LoginSheetTest, SendingTheCodeStartsACountdownThatOutlivesModeSwitches) {
  struct Case {
    int status;
    const char* body;
    bool countdown;
    const char* message;
  };
  const Case cases[] = {
      {200, "{}", true, "验证码已发送。如果没收到,这个邮箱可能已经注册过,请直接登录。"},
      {429, R"({"message":"vexi_code_too_frequent"})", true, "验证码发得太频繁,请 1 分钟后再试"},
      {503, R"({"message":"vexi_mail_failed"})", false, "验证码邮件发送失败,请稍后再试"},
  };
  click("leftLink");
  type("email", "me@example.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(PumpUntil([&] { return sheet->resendLeft() == 0; }));
    server.onJson("POST", kCode, c.status, c.body);
    click("sendCode");
    EXPECT_EQ(sheet->message(), Q(c.message));
    if (!c.countdown) {
      EXPECT_EQ(sheet->resendLeft(), 0);
      EXPECT_TRUE(button("sendCode")->isEnabled());
      continue;
    }
    EXPECT_GT(sheet->resendLeft(), 0);
    EXPECT_FALSE(button("sendCode")->isEnabled());
    EXPECT_TRUE(button("sendCode")->text().endsWith(Q(" 秒后重发")));
  }
  EXPECT_EQ(server.count("POST", kCode), 3u);
  nlohmann::json body = nlohmann::json::parse(server.requests().back().body);
  EXPECT_EQ(body, nlohmann::json({{"vhost", "vh"}, {"email", "me@example.com"}, {"purpose", "register"}}));

  // Clicking during the countdown sends nothing; switching modes keeps it.
  server.onJson("POST", kCode, 200, "{}");
  click("sendCode");
  EXPECT_GT(sheet->resendLeft(), kResendSeconds - 10);
  click("sendCode");
  EXPECT_EQ(server.count("POST", kCode), 4u);
  click("leftLink");
  click("rightLink");
  EXPECT_EQ(sheet->mode(), LoginSheet::kReset);
  EXPECT_FALSE(button("sendCode")->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return button("sendCode")->isEnabled(); }));
  EXPECT_EQ(button("sendCode")->text(), Q("发送验证码"));
}

TEST_F(LoginSheetTest, CancelWhileARequestRunsEndsTheSheetAtOnce) {
  server.on("POST", kLogin, [](const test::RecordedRequest&) {
    std::this_thread::sleep_for(300ms);
    return test::ScriptedAnswer{200, kTokens};
  });
  type("email", "me@example.com");
  type("password", "whatever");
  button("submit")->click();
  EXPECT_TRUE(sheet->busy());
  button("cancel")->click();
  ASSERT_TRUE(completed.has_value());
  EXPECT_FALSE(*completed);
  // The late answer signs in (the server said so) but changes no sheet.
  QThreadPool::globalInstance()->waitForDone();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(store->loggedIn());
  EXPECT_FALSE(*completed);
  EXPECT_EQ(LoginSheet::current(), nullptr);
}

}  // namespace
}  // namespace kestov

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
