// A developer tool inside the GUI: rounds of join, wait for pairing and the
// remote screen list, hold, switch screens, change encoder settings, then
// close the window while joined (or quit), ending with a "RESULT" line.
// Enabled by VEXI_STRESS; settings from VEXI_STRESS_<KEY>. Main thread only.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestov {

class ISessionWindow;

struct StressSettings {
  int rounds = 1;
  std::string channel;
  int screenSwitches = 2;
  int encSwitches = 3;
  int joinTimeoutMs = 20000;
  int holdMs = 3000;
  bool quitWhileJoined = true;
  std::string logPath;

  static StressSettings fromEnvironment();
};

// VEXI_STRESS set, non-empty and not "0".
bool VexiStressEnabled();

class VexiStressRunner : public QObject {
 public:
  // `host` is not owned and must outlive the runner or be cleared with
  // hostGone(). `closeOrQuit(quit)`: true quits the application, false closes
  // the main window.
  VexiStressRunner(ISessionWindow* host, StressSettings settings,
                   std::function<void(bool quit)> closeOrQuit);
  ~VexiStressRunner() override;

  void start();
  bool isRunning() const { return running_; }
  void hostGone() { host_ = nullptr; }
  // Every line emitted, for tests.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  using Step = std::function<void()>;
  void emitLine(const std::string& text);
  void addStep(Step step) { steps_.push_back(std::move(step)); }
  void runNextStep();
  void sleepMs(int ms, const std::string& note);
  void waitUntil(std::function<bool()> condition, int timeoutMs, std::function<std::string()> note,
                 std::string failNote);
  void waitTick();
  void abortRound(const std::string& reason);
  void beginRound();
  void endRound();
  void finish();
  std::string roundTag() const;
  void later(int ms, std::function<void()> call);

  ISessionWindow* host_;
  const StressSettings settings_;
  std::function<void(bool)> close_or_quit_;
  FILE* log_file_ = nullptr;
  std::vector<Step> steps_;
  size_t next_step_ = 0;
  int round_ = 0;
  int failures_ = 0;
  bool running_ = false;
  std::chrono::steady_clock::time_point created_;
  std::function<bool()> wait_condition_;
  std::chrono::steady_clock::time_point wait_deadline_;
  std::function<std::string()> wait_note_;
  std::string wait_fail_note_;
  int wait_timeout_ms_ = 0;
  std::vector<std::string> lines_;
  // Cleared on destruction, so that pending timers do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestov
