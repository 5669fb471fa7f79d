#include "shell/stress_runner.h"

#include <QTimer>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "shell/app_log.h"
#include "shell/session_window.h"

namespace kestov {
namespace {

constexpr int kStartDelayMs = 1500;
constexpr int kWaitTickMs = 200;
constexpr int kNextRoundDelayMs = 1000;
constexpr int kQuitDelayMs = 1000;

std::string Env(const std::string& key) {
  const char* value = std::getenv(("VEXI_STRESS_" + key).c_str());
  return value ? value : "";
}

// The leading-integer conversion: a text without a leading number gives 0.
void ReadInt(const std::string& key, int* out) {
  std::string text = Env(key);
  if (!text.empty()) *out = std::atoi(text.c_str());
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

StressSettings StressSettings::fromEnvironment() {
  StressSettings s;
  ReadInt("ROUNDS", &s.rounds);
  if (std::string channel = Env("CHANNEL"); !channel.empty()) s.channel = channel;
  ReadInt("SCREEN_SWITCHES", &s.screenSwitches);
  ReadInt("ENC_SWITCHES", &s.encSwitches);
  ReadInt("JOIN_TIMEOUT_MS", &s.joinTimeoutMs);
  ReadInt("HOLD_MS", &s.holdMs);
  int quit = s.quitWhileJoined ? 1 : 0;
  ReadInt("QUIT_WHILE_JOINED", &quit);
  s.quitWhileJoined = quit == 1;
  if (std::string path = Env("LOG_PATH"); !path.empty()) s.logPath = path;
  return s;
}

bool VexiStressEnabled() {
  const char* value = std::getenv("VEXI_STRESS");
  return value && *value && std::string(value) != "0";
}

VexiStressRunner::VexiStressRunner(ISessionWindow* host, StressSettings settings,
                                   std::function<void(bool)> closeOrQuit)
    : host_(host),
      settings_(std::move(settings)),
      close_or_quit_(std::move(closeOrQuit)),
      created_(std::chrono::steady_clock::now()) {
  if (!settings_.logPath.empty()) log_file_ = std::fopen(settings_.logPath.c_str(), "w");
}

VexiStressRunner::~VexiStressRunner() {
  *alive_ = false;
  if (log_file_) std::fclose(log_file_);
}

void VexiStressRunner::later(int ms, std::function<void()> call) {
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(ms, [alive, call = std::move(call)] {
    if (auto a = alive.lock(); a && *a) call();
  });
}

void VexiStressRunner::emitLine(const std::string& text) {
  std::string line = "[vexistress] " + text;
  lines_.push_back(line);
  AppLog(line);
  if (log_file_) {
    time_t now = time(nullptr);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", localtime(&now));
    std::fprintf(log_file_, "%s %s\n", stamp, line.c_str());
    std::fflush(log_file_);
  }
}

std::string VexiStressRunner::roundTag() const {
  return Format("[r%d/%d]", round_, settings_.rounds);
}

void VexiStressRunner::start() {
  running_ = true;
  later(kStartDelayMs, [this] { beginRound(); });
}

void VexiStressRunner::beginRound() {
  if (!host_) return finish();
  int previous = round_++;
  if (previous >= settings_.rounds) return finish();
  emitLine(Format("── 第 %d/%d 轮 ──", round_, settings_.rounds));
  steps_.clear();
  next_step_ = 0;

  addStep([this] {
    if (!settings_.channel.empty()) host_->setChannelId(settings_.channel);
    host_->joinChannel();
    emitLine(roundTag() + " 加入频道 " + host_->channelId());
    runNextStep();
  });
  addStep([this] {
    waitUntil([this] { return host_->stressPaired() && host_->stressScreenCount() > 0; },
              settings_.joinTimeoutMs,
              [this] { return Format("已授权,远端 %d 块屏", host_->stressScreenCount()); },
              "没等到授权/屏幕列表(被控端没在跑?或配对没过)");
  });
  addStep([this] { sleepMs(settings_.holdMs, "入会后静置"); });
  for (int i = 0; i < settings_.screenSwitches; ++i) {
    addStep([this, i] {
      int count = host_->stressScreenCount();
      if (count < 1) return abortRound("切屏时屏幕列表空了");
      int index = i % count;
      host_->stressSelectScreen(index);
      emitLine(roundTag() + Format(" 切到远端屏幕 %d/%d (#%d)", index, count, i + 1));
      runNextStep();
    });
    addStep([this] { sleepMs(settings_.holdMs, ""); });
  }
  for (int j = 0; j < settings_.encSwitches; ++j) {
    addStep([this, j] {
      host_->stressSelectEncoder(j, j + 1);
      emitLine(roundTag() + Format(" 改画质 #%d -> ", j + 1) + host_->stressEncoderSummary());
      runNextStep();
    });
    addStep([this] { sleepMs(settings_.holdMs, ""); });
  }
  runNextStep();
}

void VexiStressRunner::runNextStep() {
  if (!host_) return finish();
  if (next_step_ >= steps_.size()) return endRound();
  Step step = steps_[next_step_++];
  step();
}

void VexiStressRunner::sleepMs(int ms, const std::string& note) {
  if (!note.empty()) emitLine(roundTag() + " " + note + Format(" (%dms)", ms));
  later(ms, [this] { runNextStep(); });
}

void VexiStressRunner::waitUntil(std::function<bool()> condition, int timeoutMs,
                                 std::function<std::string()> note, std::string failNote) {
  wait_condition_ = std::move(condition);
  wait_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  wait_note_ = std::move(note);
  wait_fail_note_ = std::move(failNote);
  wait_timeout_ms_ = timeoutMs;
  waitTick();
}

void VexiStressRunner::waitTick() {
  if (!host_) return finish();
  if (wait_condition_ && wait_condition_()) {
    std::string note = wait_note_ ? wait_note_() : std::string();
    emitLine(roundTag() + " " + note);
    wait_condition_ = nullptr;
    return runNextStep();
  }
  if (std::chrono::steady_clock::now() < wait_deadline_) {
    later(kWaitTickMs, [this] { waitTick(); });
    return;
  }
  wait_condition_ = nullptr;
  abortRound(wait_fail_note_ + Format(" (超时 %dms)", wait_timeout_ms_));
}

void VexiStressRunner::abortRound(const std::string& reason) {
  emitLine("  × " + roundTag() + " " + reason);
  ++failures_;
  steps_.clear();
  next_step_ = 0;
  endRound();
}

void VexiStressRunner::endRound() {
  if (round_ >= settings_.rounds) return finish();
  later(kNextRoundDelayMs, [this] { beginRound(); });
}

void VexiStressRunner::finish() {
  if (!running_) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - created_);
  emitLine(Format("RESULT rounds=%d fail=%d secs=%d", settings_.rounds, failures_,
                  static_cast<int>(secs.count())));
  running_ = false;
  if (settings_.quitWhileJoined && host_) {
    emitLine("关窗口(会中,不离会)—— teardown 从这里开始");
    if (log_file_) {
      std::fclose(log_file_);
      log_file_ = nullptr;
    }
    if (close_or_quit_) close_or_quit_(false);
    return;
  }
  if (log_file_) {
    std::fclose(log_file_);
    log_file_ = nullptr;
  }
  auto quit = close_or_quit_;
  later(kQuitDelayMs, [quit] {
    if (quit) quit(true);
  });
}

}  // namespace kestov
