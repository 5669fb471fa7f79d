// A few threads that run the media side's jobs: jobs posted under one key (a
// resource, a stream being published) run one at a time in the order posted,
// jobs of different keys at the same time. A negotiation waits on libwebrtc's
// threads most of its time, so one slow session must not hold every other
// client's answer behind it. Waiting jobs are bounded, in all and per key:
// the HTTP front must not queue without limit behind slow negotiations.
// Quick jobs (a slot request: a few map changes, no libwebrtc step) have a
// thread of their own besides: with every thread negotiating, the slot binds
// a joining member waits for would otherwise wait seconds behind other
// members' negotiations for a moment's work.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::media {

// Threads: post() from any thread; jobs run on the queue's own threads.
class ControlQueue {
 public:
  // `quickThreads` run quick jobs only, besides the `threads` that run any.
  ControlQueue(size_t threads, size_t maxWaiting, size_t maxWaitingPerKey, size_t quickThreads = 1)
      : maxWaiting_(maxWaiting), maxWaitingPerKey_(maxWaitingPerKey) {
    for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) threads_.emplace_back([this] { run(false); });
    for (size_t i = 0; i < quickThreads; ++i) threads_.emplace_back([this] { run(true); });
  }
  ~ControlQueue() { stop(); }
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  // An empty key orders the job after nothing. A `quick` job may also run on
  // the quick threads (still after the earlier jobs of its key). False when
  // `maxWaiting` jobs already wait, or `maxWaitingPerKey` of its key, or after stop().
  bool post(const std::string& key, std::function<void()> job, bool quick = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || waiting_ >= maxWaiting_) return false;
    // Keys of their own for unordered jobs: "\x01" starts no resource ID or name.
    const std::string line = key.empty() ? "\x01" + std::to_string(++unordered_) : key;
    auto it = lines_.find(line);
    if (it != lines_.end() && it->second.jobs.size() >= maxWaitingPerKey_) return false;
    Line& target = it != lines_.end() ? it->second : lines_[line];
    target.jobs.push_back(Job{std::move(job), quick});
    ++waiting_;
    if (!target.running && target.jobs.size() == 1) {
      ready_.push_back(line);
      // All: the one woken might be a quick thread that cannot take it.
      wake_.notify_all();
    }
    return true;
  }

  // Runs the jobs already running to their end, drops the waiting ones, joins.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      for (auto& [key, line] : lines_) {
        for (auto& job : line.jobs) dropped.push_back(std::move(job.run));
        line.jobs.clear();
      }
      ready_.clear();
      waiting_ = 0;
      wake_.notify_all();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  struct Job {
    std::function<void()> run;
    bool quick = false;
  };
  struct Line {
    std::deque<Job> jobs;
    bool running = false;
  };

  // Under mutex_: the first ready key this thread may take, or ready_.end().
  std::deque<std::string>::iterator nextReady(bool quickOnly) {
    if (!quickOnly) return ready_.begin();
    return std::find_if(ready_.begin(), ready_.end(),
                        [&](const std::string& key) { return lines_.at(key).jobs.front().quick; });
  }

  void run(bool quickOnly) {
    for (;;) {
      std::function<void()> job;
      std::string key;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto next = ready_.end();
        wake_.wait(lock, [&] {
          if (stopped_) return true;
          next = nextReady(quickOnly);
          return next != ready_.end();
        });
        if (stopped_) return;
        key = std::move(*next);
        ready_.erase(next);
        Line& line = lines_.at(key);
        job = std::move(line.jobs.front().run);
        line.jobs.pop_front();
        line.running = true;
        --waiting_;
      }
      job();
      job = nullptr;  // what it holds goes before the next job of its key starts
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = lines_.find(key);
      it->second.running = false;
      if (stopped_ || it->second.jobs.empty()) {
        lines_.erase(it);
      } else {
        ready_.push_back(key);
        wake_.notify_all();
      }
    }
  }

  const size_t maxWaiting_;
  const size_t maxWaitingPerKey_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Keys with jobs waiting or running; ready_: those with a job waiting and none running.
  std::map<std::string, Line> lines_;
  std::deque<std::string> ready_;
  size_t waiting_ = 0;
  uint64_t unordered_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvan::media
