#include "session/wiring/access_password_editor.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestov {
namespace {

constexpr size_t kShortest = 6;
constexpr size_t kLongest = 20;

bool LetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

AccessPasswordEditor::AccessPasswordEditor(QWidget* parent, Hooks hooks) : parent_(parent), hooks_(std::move(hooks)) {}

AccessPasswordEditor::~AccessPasswordEditor() {
  if (dialog_) dialog_->deleteLater();
  if (refusal_) refusal_->deleteLater();
}

std::string AccessPasswordEditor::Check(const std::string& first, const std::string& second) {
  bool plain = first.size() >= kShortest && first.size() <= kLongest;
  for (char c : first) plain = plain && LetterOrDigit(c);
  if (!plain) return "密码要 6~20 位字母或数字";
  if (first != second) return "两次输入的密码不一样";
  return {};
}

void AccessPasswordEditor::open() {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  const bool stored = hooks_.hasPassword && hooks_.hasPassword();
  auto* dialog = new QDialog(parent_);
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(stored ? QStringLiteral("修改访问密码") : QStringLiteral("设置访问密码"));
  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QLabel(QStringLiteral("设置后,对方输入设备码 + 访问密码就能连接这台电脑,不用每次问验证码。\n6~20 位字母或数字。"),
                          dialog);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* first = new QLineEdit(dialog);
  auto* second = new QLineEdit(dialog);
  first->setPlaceholderText(QStringLiteral("新密码"));
  second->setPlaceholderText(QStringLiteral("再输一遍"));
  for (QLineEdit* field : {first, second}) {
    field->setEchoMode(QLineEdit::Password);
    field->setFixedWidth(240);
    layout->addWidget(field);
  }
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* saveButton = buttons->addButton(QStringLiteral("保存"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  saveButton->setDefault(true);
  if (stored) {
    QPushButton* clearButton = buttons->addButton(QStringLiteral("清除密码"), QDialogButtonBox::DestructiveRole);
    QObject::connect(clearButton, &QPushButton::clicked, dialog, [this, dialog] {
      dialog->close();
      clear();
    });
  }
  layout->addWidget(buttons);
  QObject::connect(saveButton, &QPushButton::clicked, dialog, [this, dialog, first, second] {
    const std::string a = first->text().toStdString();
    const std::string b = second->text().toStdString();
    dialog->close();
    save(a, b);
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  first->setFocus();
  dialog->open();
}

void AccessPasswordEditor::save(const std::string& first, const std::string& second) {
  const std::string refusal = Check(first, second);
  if (!refusal.empty()) {
    refuse(refusal);
    return;
  }
  if (!hooks_.store) return;
  hooks_.store(first, [status = hooks_.status](bool ok) {
    if (status) status(ok ? "访问密码已保存" : "访问密码没有存上,请再试一次");
  });
}

void AccessPasswordEditor::clear() {
  if (!hooks_.store) return;
  hooks_.store({}, [status = hooks_.status](bool ok) {
    if (status) status(ok ? "已清除访问密码,只能用验证码连接" : "访问密码没有清除,请再试一次");
  });
}

// Closing the refusal brings the editor back, empty.
void AccessPasswordEditor::refuse(const std::string& text) {
  if (refusal_) refusal_->close();
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("访问密码"), QString::fromStdString(text),
                              QMessageBox::Ok, parent_);
  refusal_ = box;
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [this] { open(); });
  box->open();
}

}  // namespace kestov
