#include "session/recovery/account_takeover.h"

#include <utility>

namespace kestov {
namespace {

constexpr const char* kNotMyDevice = "vexi_not_my_device";
constexpr const char* kWaitingStatus = "正在接管,等对方让出连接…";

}  // namespace

AccountTakeover::AccountTakeover(ISessionScheduler& scheduler, IAccountTakeoverTarget& target, SessionLogSink log)
    : scheduler_(scheduler), target_(target), log_(std::move(log)), alive_(std::make_shared<bool>(true)) {}

AccountTakeover::~AccountTakeover() {
  stop();
  *alive_ = false;
}

void AccountTakeover::log(const std::string& line) const {
  if (log_) log_(line);
}

bool AccountTakeover::onRoomFull(const std::string& channel) {
  if (waiting_) {
    log("[连接] " + channel + " 房间已满(正被另一台设备控制),接管等待第 " + std::to_string(joinTries_) + " 次");
    if (joinTries_ >= maxJoins_) {
      failed("接管没有成功:对方还没有让出连接(它的版本可能还不支持接管)。请稍后再试。");
      return true;
    }
    target_.showTakeoverStatus(kWaitingStatus);
    if (joinTimer_ != 0) scheduler_.cancel(joinTimer_);
    joinTimer_ = scheduler_.postDelayed(joinEvery_, [this] {
      joinTimer_ = 0;
      retryJoin();
    });
    return true;
  }
  // A request is on its way or its result awaited: its answer decides.
  if (requesting_ || !reqId_.empty()) return true;
  if (channel.empty() || !source_.usable()) return false;
  log("[连接] " + channel + " 房间已满(正被另一台设备控制)");
  request(channel);
  return true;
}

void AccountTakeover::request(const std::string& channel) {
  device_ = channel;
  requesting_ = true;
  target_.showTakeoverStatus("正在请求接管…");
  const uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  source_.whenLiveReady(kLiveReadySeconds, [this, alive, generation, channel](bool ready) {
    if (alive.expired() || generation != generation_ || !requesting_) return;
    if (!ready) log("[连接] 账号长连接 5 秒内没连上,照样请求接管");
    source_.request(channel, [this, alive, generation, channel](const TakeoverAnswer& answer) {
      if (alive.expired() || generation != generation_ || !requesting_) return;
      onAnswer(channel, answer);
    });
  });
}

void AccountTakeover::onAnswer(const std::string& channel, const TakeoverAnswer& answer) {
  requesting_ = false;
  // The window went away, or got in by other means meanwhile.
  if (target_.takeoverShuttingDown() || target_.takeoverInChannel()) return;
  if (answer.ok && !answer.reqId.empty()) {
    target_.showTakeoverStatus(kWaitingStatus);
    log("[连接] 已请求接管 " + channel + " reqId=" + answer.reqId + ",等对方让出");
    reqId_ = answer.reqId;
    resultTimer_ = scheduler_.postDelayed(kResultSeconds, [this] {
      resultTimer_ = 0;
      resultTimedOut();
    });
    return;
  }
  if (answer.ok) {
    log("[连接] 已请求接管 " + channel + "(对方是老版本,定时重试入会)");
    startJoining(kJoinsWithoutResult, kJoinEveryWithoutResult);
    return;
  }
  log("[连接] 请求接管 " + channel + " 失败: " + std::to_string(answer.status) + " " + answer.code);
  failed(answer.code == kNotMyDevice ? "只能接管登录了同一个账号的设备。这台设备不在你的账号名下。"
                                     : "接管请求没有发出去:" + answer.errorText);
}

void AccountTakeover::onResult(const std::string& reqId, bool ready) {
  if (reqId_.empty() || reqId != reqId_) return;
  if (resultTimer_ != 0) scheduler_.cancel(resultTimer_);
  resultTimer_ = 0;
  reqId_.clear();
  if (target_.takeoverShuttingDown()) return;
  if (!ready) {
    failed("接管没有成功:对方没有让出连接(它可能离线了,或者版本还不支持接管)。");
    return;
  }
  log("[连接] 对方已让出,入会");
  target_.showTakeoverStatus("对方已让出,正在连接…");
  if (!target_.takeoverInChannel()) startJoining(kJoinsAfterRelease, kJoinEveryAfterRelease);
}

void AccountTakeover::resultTimedOut() {
  if (reqId_.empty()) return;
  log("[连接] 接管:" + std::to_string(static_cast<int>(kResultSeconds)) + " 秒没等到账号服务的结果");
  failed("接管没有成功:没有等到对方让出连接。请稍后再试。");
}

void AccountTakeover::startJoining(int attempts, double every) {
  waiting_ = true;
  joinTries_ = 0;
  maxJoins_ = attempts;
  joinEvery_ = every;
  retryJoin();
}

void AccountTakeover::retryJoin() {
  if (!waiting_ || target_.takeoverShuttingDown() || target_.takeoverInChannel() || target_.takeoverJoinPending()) {
    return;
  }
  joinTries_ += 1;
  if (target_.takeoverJoin(device_)) {
    target_.showTakeoverStatus(kWaitingStatus);
  } else {
    // The join did not start (its reason is on the status line): no refusal
    // will come to schedule the next one.
    waiting_ = false;
  }
}

void AccountTakeover::onJoined() {
  if (!waiting_) return;
  log("[连接] 接管:第 " + std::to_string(joinTries_) + " 次入会成功");
  waiting_ = false;
  if (joinTimer_ != 0) scheduler_.cancel(joinTimer_);
  joinTimer_ = 0;
}

void AccountTakeover::failed(const std::string& text) {
  waiting_ = false;
  requesting_ = false;
  reqId_.clear();
  cancelTimers();
  target_.showTakeoverStatus("接管没有成功");
  target_.showTakeoverAlert(text, "");
}

void AccountTakeover::stop() {
  ++generation_;
  requesting_ = false;
  reqId_.clear();
  waiting_ = false;
  cancelTimers();
}

void AccountTakeover::cancelTimers() {
  for (uint64_t* timer : {&resultTimer_, &joinTimer_}) {
    if (*timer != 0) scheduler_.cancel(*timer);
    *timer = 0;
  }
}

}  // namespace kestov
