// The engine host's view commands: windows on $DISPLAY, renderers from the
// renderer registry bound to remote users and the local preview, and what
// they have drawn. Protocol in tests/support/engine_host_process.h.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/interactive_engine_impl.h"
#include "host_view_windows.h"
#include "orvan/main_queue.h"

namespace orvan::test {

// Threads: commands run on the host's command thread. First-frame callbacks
// run on the main queue, which a thread of this object pumps.
class HostViews {
 public:
  HostViews();
  ~HostViews();

  // Each fills `reply` and may throw std::exception for a malformed command.
  void view(const nlohmann::json& command, nlohmann::json& reply);
  void setupRemoteVideo(InteractiveEngineImpl& engine, const nlohmann::json& command, nlohmann::json& reply);
  void clearRemoteVideo(InteractiveEngineImpl& engine, const nlohmann::json& command, nlohmann::json& reply);
  void setupLocalVideo(InteractiveEngineImpl& engine, const nlohmann::json& command, nlohmann::json& reply);
  void viewStats(const nlohmann::json& command, nlohmann::json& reply);
  void destroyWindow(const nlohmann::json& command);
  void releaseView(const nlohmann::json& command);

 private:
  std::shared_ptr<IVideoRenderer> rendererOf(const nlohmann::json& command);

  HostViewWindows windows_;
  std::mutex mutex_;
  std::map<unsigned long, std::shared_ptr<IVideoRenderer>> renderers_;
  // The main queue's tasks, run by pump_.
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<MainQueue::Task> tasks_;
  bool pumping_ = true;
  std::thread pump_;
};

}  // namespace orvan::test
