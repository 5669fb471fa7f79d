#include "session/wiring/remote_privacy_controls.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <string_view>

namespace kestov {
namespace {

constexpr double kCapabilityTimeoutSeconds = 2;
constexpr uint64_t kProbeAttempts = 3;
constexpr double kReplyTimeoutSeconds = 18;

constexpr std::string_view kError = "prv:err=";

constexpr const char* kProbing = "正在检测被控端，尚未确认隐私状态";
constexpr const char* kNoAnswer = "被控端未回应，隐私屏不可用；未确认开启";
constexpr const char* kNoAnswerTip = "当前被控端未返回 prv:cur 状态，无法确认隐私屏支持情况；可点检测重试。";
constexpr const char* kSwitching = "正在切换，尚未收到被控端确认";
constexpr const char* kSwitchingStatus = "正在切换本地遮屏，等待被控端确认…";
constexpr const char* kUnconfirmed = "操作结果未确认，请点“检测”重新查询";
constexpr const char* kUnconfirmedStatus = "隐私屏操作结果未确认，请点检测查询被控端状态";
constexpr const char* kOn = "已开启：被控端已确认隐私屏";
constexpr const char* kOff = "已关闭：被控端已确认隐私屏关闭";
constexpr const char* kConfirmedTip = "状态来自被控端 prv:cur 回执；切换期间画面可能中断约 1.5 秒。";

struct Reason {
  const char* code;
  const char* text;
};
constexpr Reason kReasons[] = {
    {"access-denied", "被控端权限不足（需要由服务以 SYSTEM 身份运行）"},
    {"busy", "正在切换，请稍候再试"},
    {"display-timeout", "虚拟屏没有出现"},
    {"driver-missing", "被控端没有安装虚拟屏驱动"},
    {"input-block-failed", "无法屏蔽被控机本地键鼠"},
    {"restore-failed", "恢复被控机显示布局失败，被控端会自动重试"},
    {"topology-failed", "切换显示布局失败"},
};

QString Qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

RemotePrivacyControls::RemotePrivacyControls(QWidget* parent, QBoxLayout* row, ISessionScheduler& scheduler,
                                             Hooks hooks)
    : scheduler_(scheduler),
      hooks_(std::move(hooks)),
      checkBox_(new QCheckBox(QStringLiteral("隐私屏"), parent)),
      retry_(new QPushButton(QStringLiteral("检测"), parent)),
      label_(new QLabel(parent)) {
  checkBox_->setTristate(true);
  row->addWidget(checkBox_);
  row->addWidget(retry_);
  row->addWidget(label_);
  QObject::connect(checkBox_, &QCheckBox::clicked, parent, [this] { onToggled(); });
  QObject::connect(retry_, &QPushButton::clicked, parent, [this] { requestStatus(); });
  reset();
}

RemotePrivacyControls::~RemotePrivacyControls() {
  cancelCapabilityTimeout();
  cancelReplyTimeout();
}

std::string RemotePrivacyControls::ErrorText(const std::string& reason) {
  for (const Reason& known : kReasons) {
    if (reason == known.code) return known.text;
  }
  return reason;
}

bool RemotePrivacyControls::paired() const { return hooks_.paired && hooks_.paired(); }

void RemotePrivacyControls::show(const std::string& text, Tone tone) {
  label_->setText(Qs(text));
  const char* colour = tone == Tone::kGood ? "green" : tone == Tone::kWarning ? "orange" : "gray";
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

void RemotePrivacyControls::setMixed() { checkBox_->setCheckState(Qt::PartiallyChecked); }

void RemotePrivacyControls::cancelCapabilityTimeout() {
  if (capabilityTask_ != 0) scheduler_.cancel(capabilityTask_);
  capabilityTask_ = 0;
}

void RemotePrivacyControls::cancelReplyTimeout() {
  if (replyTask_ != 0) scheduler_.cancel(replyTask_);
  replyTask_ = 0;
}

void RemotePrivacyControls::reset() {
  cancelCapabilityTimeout();
  cancelReplyTimeout();
  capabilityConfirmed_ = false;
  stateConfirmed_ = false;
  probeAttempts_ = 0;
  setMixed();
  checkBox_->setEnabled(false);
  retry_->setEnabled(false);
  label_->clear();
}

void RemotePrivacyControls::requestStatus() {
  cancelCapabilityTimeout();
  if (!stateConfirmed_) {
    probeAttempts_ = 1;
    checkBox_->setEnabled(false);
    retry_->setEnabled(false);
    show(kProbing, Tone::kSecondary);
    capabilityTask_ = scheduler_.postDelayed(kCapabilityTimeoutSeconds, [this] { capabilityTimeout(); });
  }
  if (hooks_.send) hooks_.send("prv:get");
}

void RemotePrivacyControls::capabilityTimeout() {
  capabilityTask_ = 0;
  if (!paired() || probeAttempts_ == 0) return;
  if (probeAttempts_ < kProbeAttempts) {
    ++probeAttempts_;
    if (hooks_.send) hooks_.send("prv:get");
    capabilityTask_ = scheduler_.postDelayed(kCapabilityTimeoutSeconds, [this] { capabilityTimeout(); });
    return;
  }
  probeAttempts_ = 0;
  stateConfirmed_ = false;
  setMixed();
  checkBox_->setEnabled(false);
  checkBox_->setToolTip(Qs(kNoAnswerTip));
  retry_->setEnabled(true);
  show(kNoAnswer, Tone::kWarning);
  if (hooks_.log) hooks_.log("[privacy] capability probe timed out after 3 attempts; remote state unknown");
}

void RemotePrivacyControls::onToggled() {
  if (!paired() || !capabilityConfirmed_ || !stateConfirmed_) {
    // A click without a confirmed state changes nothing: back to what is known.
    if (stateConfirmed_) {
      checkBox_->setCheckState(remotePrivacyEnabled_ ? Qt::Checked : Qt::Unchecked);
    } else {
      setMixed();
    }
    return;
  }
  stateConfirmed_ = false;
  setMixed();
  checkBox_->setEnabled(false);
  retry_->setEnabled(false);
  show(kSwitching, Tone::kSecondary);
  if (hooks_.send) hooks_.send(remotePrivacyEnabled_ ? "prv:set=0" : "prv:set=1");
  cancelReplyTimeout();
  replyTask_ = scheduler_.postDelayed(kReplyTimeoutSeconds, [this] { replyTimeout(); });
  if (hooks_.status) hooks_.status(kSwitchingStatus);
}

void RemotePrivacyControls::replyTimeout() {
  replyTask_ = 0;
  stateConfirmed_ = false;
  setMixed();
  checkBox_->setEnabled(false);
  retry_->setEnabled(paired());
  show(kUnconfirmed, Tone::kWarning);
  if (hooks_.status) hooks_.status(kUnconfirmedStatus);
}

void RemotePrivacyControls::handleMessage(const std::string& text) {
  const std::string_view message = text;
  if (text == "prv:cur=1" || text == "prv:cur=0") {
    remotePrivacyEnabled_ = text == "prv:cur=1";
    capabilityConfirmed_ = true;
    stateConfirmed_ = true;
    probeAttempts_ = 0;
    cancelCapabilityTimeout();
    cancelReplyTimeout();
    checkBox_->setCheckState(remotePrivacyEnabled_ ? Qt::Checked : Qt::Unchecked);
    checkBox_->setEnabled(paired());
    checkBox_->setToolTip(Qs(kConfirmedTip));
    retry_->setEnabled(paired());
    const char* shown = remotePrivacyEnabled_ ? kOn : kOff;
    show(shown, remotePrivacyEnabled_ ? Tone::kGood : Tone::kSecondary);
    if (hooks_.status) hooks_.status(shown);
    if (hooks_.log) hooks_.log(std::string("[隐私屏] 被控端: ") + (remotePrivacyEnabled_ ? "开" : "关"));
  } else if (message.substr(0, kError.size()) == kError) {
    cancelReplyTimeout();
    stateConfirmed_ = capabilityConfirmed_;
    if (capabilityConfirmed_) {
      checkBox_->setCheckState(remotePrivacyEnabled_ ? Qt::Checked : Qt::Unchecked);
    } else {
      setMixed();
    }
    checkBox_->setEnabled(paired() && capabilityConfirmed_);
    retry_->setEnabled(paired());
    const std::string shown = ErrorText(text.substr(kError.size()));
    show(shown, Tone::kWarning);
    label_->setToolTip(Qs(shown));
    if (hooks_.status) hooks_.status(shown);
  }
}

}  // namespace kestov
