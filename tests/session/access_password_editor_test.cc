// The home window's access-password editor: what it accepts, what it refuses
// and that a refusal brings the editor back; clearing only when one is set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <string>
#include <vector>

#include "session/wiring/access_password_editor.h"

namespace kestov {
namespace {

TEST(AccessPasswordEditorTest, AcceptsSixToTwentyLettersOrDigitsTypedTwice) {
  struct Case {
    const char* first;
    const char* second;
    const char* refusal;
  } cases[] = {
      {"abc123", "abc123", ""},
      {"ABCdef0123456789wxyz", "ABCdef0123456789wxyz", ""},
      {"abc12", "abc12", "密码要 6~20 位字母或数字"},
      {"ABCdef0123456789wxyz1", "ABCdef0123456789wxyz1", "密码要 6~20 位字母或数字"},
      {"abc 123", "abc 123", "密码要 6~20 位字母或数字"},
      {"密码密码密码", "密码密码密码", "密码要 6~20 位字母或数字"},
      {"abc-123", "abc-123", "密码要 6~20 位字母或数字"},
      {"abc123", "abc124", "两次输入的密码不一样"},
      {"", "", "密码要 6~20 位字母或数字"},
  };
  for (const Case& c : cases) EXPECT_EQ(AccessPasswordEditor::Check(c.first, c.second), c.refusal) << c.first;
}

class AccessPasswordEditorFlowTest : public ::testing::Test {
 protected:
  AccessPasswordEditor& editor() {
    if (!editor_) {
      AccessPasswordEditor::Hooks hooks;
      hooks.hasPassword = [this] { return stored_; };
      hooks.store = [this](const std::string& password, std::function<void(bool)> done) {
        saved_.push_back(password);
        stored_ = !password.empty();
        done(true);
      };
      hooks.status = [this](const std::string& text) { statuses_.push_back(text); };
      editor_ = std::make_unique<AccessPasswordEditor>(&window_, std::move(hooks));
    }
    return *editor_;
  }
  QPushButton* button(const char* text) {
    for (QPushButton* b : editor().dialog()->findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
  }
  void type(const std::string& first, const std::string& second) {
    const auto fields = editor().dialog()->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    for (QLineEdit* field : fields) EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    fields[0]->setText(QString::fromStdString(first));
    fields[1]->setText(QString::fromStdString(second));
  }

  QWidget window_;
  bool stored_ = false;
  std::vector<std::string> saved_;
  std::vector<std::string> statuses_;
  std::unique_ptr<AccessPasswordEditor> editor_;
};

TEST_F(AccessPasswordEditorFlowTest, SavesAValidPasswordAndComesBackAfterARefusal) {
  editor().open();
  ASSERT_NE(editor().dialog(), nullptr);
  EXPECT_EQ(editor().dialog()->windowTitle().toStdString(), "设置访问密码");
  EXPECT_EQ(button("清除密码"), nullptr) << "nothing to clear yet";

  type("abc123", "abc321");
  button("保存")->click();
  QApplication::processEvents();
  ASSERT_NE(editor().refusal(), nullptr);
  EXPECT_EQ(editor().refusal()->text().toStdString(), "两次输入的密码不一样");
  EXPECT_TRUE(saved_.empty());
  editor().refusal()->done(QMessageBox::Ok);
  QApplication::processEvents();
  ASSERT_NE(editor().dialog(), nullptr) << "the editor came back";

  type("abc123", "abc123");
  button("保存")->click();
  QApplication::processEvents();
  EXPECT_EQ(saved_, std::vector<std::string>{"abc123"});
  EXPECT_EQ(statuses_, std::vector<std::string>{"访问密码已保存"});
}

TEST_F(AccessPasswordEditorFlowTest, ClearsOnlyWhenOneIsSetAndCancelChangesNothing) {
  stored_ = true;
  editor().open();
  EXPECT_EQ(editor().dialog()->windowTitle().toStdString(), "修改访问密码");
  type("abc123", "abc123");
  button("取消")->click();
  QApplication::processEvents();
  EXPECT_TRUE(saved_.empty());

  editor().open();
  ASSERT_NE(button("清除密码"), nullptr);
  button("清除密码")->click();
  QApplication::processEvents();
  EXPECT_EQ(saved_, std::vector<std::string>{""});
  EXPECT_EQ(statuses_, std::vector<std::string>{"已清除访问密码,只能用验证码连接"});
}

}  // namespace
}  // namespace kestov
