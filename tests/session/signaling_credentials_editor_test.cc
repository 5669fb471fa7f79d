// The signaling-credentials dialog: filled from the settings, "保存" stores the
// vhost and the key (the key in the secret store only) and says so on the
// status line, "取消" changes nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "platform/preferences_store.h"
#include "platform/secret_store.h"
#include "session/wiring/signaling_credentials_editor.h"
#include "shell/channel_settings.h"
#include "support/temp_dir.h"

namespace kestov {
namespace {

using orvan::test::ReadFile;
using orvan::test::TempDir;

class SignalingCredentialsEditorTest : public ::testing::Test {
 protected:
  SignalingCredentialsEditorTest() {
    ChannelSettings before(prefs_, secrets_);
    before.load();
    before.setSignalingVhost("old.vhost");
    before.setSignalingKey("old-signing-key");
    before.save();
    settings_ = std::make_unique<ChannelSettings>(prefs_, secrets_);
    settings_->load();
    editor_ = std::make_unique<SignalingCredentialsEditor>(
        &window_, *settings_, [this](const std::string& text) { statuses_.push_back(text); });
  }

  QLineEdit* field(const char* name) { return editor_->dialog()->findChild<QLineEdit*>(QString::fromUtf8(name)); }
  QPushButton* button(const char* text) {
    for (QPushButton* b : editor_->dialog()->findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> texts;
    for (QLabel* label : editor_->dialog()->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    return texts;
  }
  // The settings as the next start of the application reads them.
  std::unique_ptr<ChannelSettings> reloaded() {
    auto settings = std::make_unique<ChannelSettings>(prefs_, secrets_);
    settings->load();
    return settings;
  }

  TempDir dir_;
  std::shared_ptr<IPreferencesStore> prefs_ = CreateJsonPreferencesStore(dir_.file("prefs.json"));
  std::shared_ptr<ISecretStore> secrets_ = CreateFileSecretStore(dir_.file("secrets.json"));
  QWidget window_;
  std::unique_ptr<ChannelSettings> settings_;
  std::unique_ptr<SignalingCredentialsEditor> editor_;
  std::vector<std::string> statuses_;
};

TEST_F(SignalingCredentialsEditorTest, SaveStoresBothAndTheKeyOnlyInTheSecretStore) {
  editor_->open();
  ASSERT_NE(editor_->dialog(), nullptr);
  EXPECT_EQ(editor_->dialog()->windowTitle().toStdString(), "信令凭据");
  EXPECT_EQ(labels(), (std::vector<std::string>{"签发信令 token 用的 vhost 与密钥，取 push 方向那一对。\n"
                                                "默认值来自 orvan_sdk_internal.json 的 push.domain / push.key。",
                                                "vhost:", "key:"}));
  ASSERT_NE(field("vhost"), nullptr);
  ASSERT_NE(field("key"), nullptr);
  EXPECT_EQ(field("vhost")->text().toStdString(), "old.vhost");
  EXPECT_EQ(field("key")->text().toStdString(), "old-signing-key");
  EXPECT_NE(field("key")->echoMode(), QLineEdit::Normal) << "a signing key is not shown at rest";
  ASSERT_NE(button("取消"), nullptr);

  field("vhost")->setText(QStringLiteral(" new.vhost\t"));
  field("key")->setText(QStringLiteral("new-signing-key"));
  button("保存")->click();
  QApplication::processEvents();
  EXPECT_EQ(editor_->dialog(), nullptr) << "the dialog closed";
  EXPECT_EQ(statuses_, std::vector<std::string>{"信令 vhost 已更新: new.vhost"});
  EXPECT_EQ(settings_->signalingVhost(), "new.vhost");
  EXPECT_EQ(settings_->signalingKey(), "new-signing-key");

  auto next = reloaded();
  EXPECT_EQ(next->signalingVhost(), "new.vhost");
  EXPECT_EQ(next->signalingKey(), "new-signing-key");
  EXPECT_EQ(secrets_->secret(kPrefSignalingKey).value_or(""), "new-signing-key");
  EXPECT_EQ(ReadFile(dir_.file("prefs.json")).find("new-signing-key"), std::string::npos);
}

// With a vhost and key in orvan_sdk_internal.json the dialog opens on them;
// what the user saves there is what the next start uses.
TEST_F(SignalingCredentialsEditorTest, SavedValuesWinOverTheConfigurationFileAfterARestart) {
  prefs_->remove(kPrefSignalingVhost);
  secrets_->removeSecret(kPrefSignalingKey);
  const std::string file = dir_.write("orvan_sdk_internal.json", R"({"push": {"domain": "file.vhost", "key": "file-key"}})");
  auto start = [&] {
    auto settings = std::make_unique<ChannelSettings>(prefs_, secrets_);
    settings->loadFromInternalConfig(file);
    settings->load();
    return settings;
  };
  editor_.reset();
  settings_ = start();
  editor_ = std::make_unique<SignalingCredentialsEditor>(
      &window_, *settings_, [this](const std::string& text) { statuses_.push_back(text); });
  editor_->open();
  ASSERT_NE(editor_->dialog(), nullptr);
  EXPECT_EQ(field("vhost")->text().toStdString(), "file.vhost");
  EXPECT_EQ(field("key")->text().toStdString(), "file-key");
  field("vhost")->setText(QStringLiteral("saved.vhost"));
  field("key")->setText(QStringLiteral("saved-key"));
  button("保存")->click();
  QApplication::processEvents();
  EXPECT_EQ(statuses_, std::vector<std::string>{"信令 vhost 已更新: saved.vhost"});

  auto next = start();
  EXPECT_EQ(next->signalingVhost(), "saved.vhost");
  EXPECT_EQ(next->signalingKey(), "saved-key");
}

TEST_F(SignalingCredentialsEditorTest, CancelChangesNothing) {
  editor_->open();
  ASSERT_NE(editor_->dialog(), nullptr);
  field("vhost")->setText(QStringLiteral("other.vhost"));
  field("key")->setText(QStringLiteral("other-key"));
  button("取消")->click();
  QApplication::processEvents();
  EXPECT_TRUE(statuses_.empty());
  EXPECT_EQ(settings_->signalingVhost(), "old.vhost");
  EXPECT_EQ(reloaded()->signalingKey(), "old-signing-key");
}

}  // namespace
}  // namespace kestov
