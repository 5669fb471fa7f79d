// Test side of a SignalingClient: a dispatcher thread standing in for the
// engine's control queue, and a record of every callback it delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signaling/signaling_client.h"

namespace orvan::test {

// Runs posted tasks one at a time on its own thread, like "engine_ctrl".
class DispatchQueue {
 public:
  DispatchQueue() : thread_([this] { run(); }) {}
  ~DispatchQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
  }

  SignalingClient::Dispatcher dispatcher() {
    return [this](SignalingClient::Task task) { post(std::move(task)); };
  }

  // Holds the queue until the returned function is called.
  std::function<void()> block() {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    post([opened] { opened.wait(); });
    return [gate] { gate->set_value(); };
  }

  // Waits until everything posted so far has run.
  void drain() {
    std::promise<void> done;
    post([&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// Everything the owner was told, in delivery order.
class ClientEvents {
 public:
  struct Event {
    enum Kind { kState, kOpen, kClose, kError, kMessage, kCompletion };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    int state = -1;
    SignalingClient::CloseInfo info;
    int code = 0;
    std::string text;  // close reason, error text, message type, completion text
    std::string raw;   // message text; completion label
    bool terminal = false;
  };

  void attach(SignalingClient& client) {
    client.setCallbacks([this] { add(Event(Event::kOpen)); },
                        [this](int code, const std::string& reason, bool terminal) {
                          Event e(Event::kClose);
                          e.code = code;
                          e.text = reason;
                          e.terminal = terminal;
                          add(e);
                        },
                        [this](int code, const std::string& message) {
                          Event e(Event::kError);
                          e.code = code;
                          e.text = message;
                          add(e);
                        });
    client.setMessageCallback([this](const std::string& type, const std::string& raw) {
      Event e(Event::kMessage);
      e.text = type;
      e.raw = raw;
      add(e);
    });
    client.setStateCallback([this](ConnectionState s, const SignalingClient::CloseInfo& info) {
      Event e(Event::kState);
      e.state = s;
      e.info = info;
      add(e);
    });
  }

  // A completion that records (code, text) under `label`.
  SignalingClient::Completion completion(const std::string& label) {
    return [this, label](int code, const std::string& text) {
      Event e(Event::kCompletion);
      e.code = code;
      e.text = text;
      e.raw = label;
      add(e);
    };
  }

  std::vector<Event> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : all()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<int> states() const {
    std::vector<int> out;
    for (const Event& e : of(Event::kState)) out.push_back(e.state);
    return out;
  }

  // Messages of one type.
  std::vector<Event> messages(const std::string& type) const {
    std::vector<Event> out;
    for (const Event& e : of(Event::kMessage)) {
      if (e.text == type) out.push_back(e);
    }
    return out;
  }

  // The completion recorded under `label`, if any.
  const Event* findCompletion(const std::vector<Event>& events, const std::string& label) const {
    for (const Event& e : events) {
      if (e.kind == Event::kCompletion && e.raw == label) return &e;
    }
    return nullptr;
  }

  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  bool waitForState(int state, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(
        [state](const std::vector<Event>& events) {
          for (const Event& e : events) {
            if (e.kind == Event::kState && e.state == state) return true;
          }
          return false;
        },
        timeout);
  }

  // At least `count` events of this kind. A state change is posted before the
  // open or close callback that follows it, so wait for the callback itself
  // when both matter.
  bool waitForKind(Event::Kind kind, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(
        [kind, count](const std::vector<Event>& events) {
          size_t n = 0;
          for (const Event& e : events) n += e.kind == kind ? 1 : 0;
          return n >= count;
        },
        timeout);
  }

  // A close callback that said no reconnect follows.
  bool waitForFinalClose(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitFor(
        [](const std::vector<Event>& events) {
          for (const Event& e : events) {
            if (e.kind == Event::kClose && e.terminal) return true;
          }
          return false;
        },
        timeout);
  }

  bool waitForMessage(const std::string& type,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(
        [&type](const std::vector<Event>& events) {
          for (const Event& e : events) {
            if (e.kind == Event::kMessage && e.text == type) return true;
          }
          return false;
        },
        timeout);
  }

  bool waitForCompletion(const std::string& label,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor([&](const std::vector<Event>& events) {
      return findCompletion(events, label) != nullptr;
    }, timeout);
  }

  std::optional<Event> completionOf(const std::string& label) const {
    auto events = all();
    const Event* e = findCompletion(events, label);
    return e ? std::optional<Event>(*e) : std::nullopt;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace orvan::test
