#include "engine_host_views.h"

#include <chrono>
#include <stdexcept>

#include "orvan/main_queue.h"
#include "platform/linux/gl_video_renderer.h"
#include "platform/linux/xshm_video_renderer.h"
#include "platform/video_renderer_registry.h"

namespace orvan::test {
namespace {

const char* KindOf(const IVideoRenderer* renderer) {
  if (dynamic_cast<const GlVideoRenderer*>(renderer) != nullptr) return "gl";
  if (dynamic_cast<const XShmVideoRenderer*>(renderer) != nullptr) return "software";
  return "other";
}

}  // namespace

HostViews::HostViews() {
  // The main queue hands its tasks to this thread, which sleeps until one
  // comes: a benchmark that reads the host's CPU sees no polling.
  pump_ = std::thread([this] {
    MainQueue::bind([this](MainQueue::Task task) {
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        tasks_.push_back(std::move(task));
      }
      queued_.notify_one();
    });
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (true) {
      queued_.wait(lock, [this] { return !pumping_ || !tasks_.empty(); });
      if (!pumping_) break;
      std::deque<MainQueue::Task> batch;
      batch.swap(tasks_);
      lock.unlock();
      for (const MainQueue::Task& task : batch) task();
      lock.lock();
    }
  });
}

HostViews::~HostViews() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    pumping_ = false;
  }
  queued_.notify_all();
  pump_.join();
  MainQueue::unbind();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [window, renderer] : renderers_) {
    if (renderer) VideoRendererRegistry::instance().release(windows_.view(window));
  }
}

void HostViews::view(const nlohmann::json& command, nlohmann::json& reply) {
  std::string error;
  const unsigned long window = windows_.create(command.value("x", 0), command.value("y", 0),
                                               command.value("width", 320), command.value("height", 240), &error);
  if (window == 0) throw std::runtime_error(error);
  std::shared_ptr<IVideoRenderer> renderer = VideoRendererRegistry::instance().acquire(windows_.view(window));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    renderers_[window] = renderer;
  }
  reply["window"] = window;
  reply["renderer"] = renderer ? KindOf(renderer.get()) : "";
}

std::shared_ptr<IVideoRenderer> HostViews::rendererOf(const nlohmann::json& command) {
  const unsigned long window = command.value("window", 0UL);
  if (window == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = renderers_.find(window);
  if (it == renderers_.end()) throw std::runtime_error("no such view");
  return it->second;
}

void HostViews::setupRemoteVideo(InteractiveEngineImpl& engine, const nlohmann::json& command,
                                 nlohmann::json& reply) {
  reply["result"] = static_cast<int>(
      engine.setupRemoteVideo(command.value("user", ""), rendererOf(command), command.value("connection", "")));
}

void HostViews::clearRemoteVideo(InteractiveEngineImpl& engine, const nlohmann::json& command,
                                 nlohmann::json& reply) {
  reply["result"] =
      static_cast<int>(engine.clearRemoteVideo(command.value("user", ""), command.value("connection", "")));
}

void HostViews::setupLocalVideo(InteractiveEngineImpl& engine, const nlohmann::json& command,
                                nlohmann::json& reply) {
  reply["result"] = static_cast<int>(engine.setupLocalVideo(rendererOf(command)));
}

void HostViews::viewStats(const nlohmann::json& command, nlohmann::json& reply) {
  const std::shared_ptr<IVideoRenderer> renderer = rendererOf(command);
  if (!renderer) throw std::runtime_error("no renderer");
  reply["presented"] = renderer->presentedFrameCount();
  reply["width"] = renderer->getWidth();
  reply["height"] = renderer->getHeight();
}

void HostViews::destroyWindow(const nlohmann::json& command) { windows_.destroy(command.value("window", 0UL)); }

void HostViews::releaseView(const nlohmann::json& command) {
  const unsigned long window = command.value("window", 0UL);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderers_.erase(window) == 0) throw std::runtime_error("no such view");
  }
  VideoRendererRegistry::instance().release(windows_.view(window));
}

}  // namespace orvan::test
