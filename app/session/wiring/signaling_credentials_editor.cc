#include "session/wiring/signaling_credentials_editor.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/app_log.h"
#include "shell/channel_settings.h"

namespace kestov {
namespace {

constexpr int kFieldWidth = 260;
constexpr int kFieldHeight = 22;
constexpr int kLabelPointSize = 11;

std::string Trimmed(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

SignalingCredentialsEditor::SignalingCredentialsEditor(QWidget* parent, ChannelSettings& settings,
                                                       std::function<void(const std::string&)> status)
    : parent_(parent), settings_(settings), status_(std::move(status)) {}

SignalingCredentialsEditor::~SignalingCredentialsEditor() {
  if (dialog_) dialog_->deleteLater();
}

void SignalingCredentialsEditor::open() {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  auto* dialog = new QDialog(parent_);
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("信令凭据"));
  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QLabel(QStringLiteral("签发信令 token 用的 vhost 与密钥，取 push 方向那一对。\n"
                                         "默认值来自 orvan_sdk_internal.json 的 push.domain / push.key。"),
                          dialog);
  layout->addWidget(text);

  auto* form = new QFormLayout();
  auto* vhost = new QLineEdit(QString::fromStdString(settings_.signalingVhost()), dialog);
  auto* key = new QLineEdit(QString::fromStdString(settings_.signalingKey()), dialog);
  vhost->setObjectName(QStringLiteral("vhost"));
  key->setObjectName(QStringLiteral("key"));
  // A signing key is a secret: shown only while it is being edited.
  key->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  QFont labelFont = dialog->font();
  labelFont.setPointSize(kLabelPointSize);
  for (auto [label, field] : {std::pair{QStringLiteral("vhost:"), vhost}, std::pair{QStringLiteral("key:"), key}}) {
    field->setFixedSize(kFieldWidth, kFieldHeight);
    auto* caption = new QLabel(label, dialog);
    caption->setFont(labelFont);
    form->addRow(caption, field);
  }
  layout->addLayout(form);

  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* saveButton = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  saveButton->setDefault(true);
  layout->addWidget(buttons);
  QObject::connect(saveButton, &QPushButton::clicked, dialog, [this, dialog, vhost, key] {
    const std::string newVhost = Trimmed(vhost->text());
    const std::string newKey = Trimmed(key->text());
    dialog->close();
    save(newVhost, newKey);
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  vhost->setFocus();
  dialog->open();
}

void SignalingCredentialsEditor::save(const std::string& vhost, const std::string& key) {
  settings_.setSignalingVhost(vhost);
  settings_.setSignalingKey(key);
  settings_.save();
  AppLogf("[config] 信令凭据已更新: vhost=%s, key %zu 字节", vhost.c_str(), key.size());
  if (status_) status_("信令 vhost 已更新: " + vhost);
}

}  // namespace kestov
