#include "session/input/injection_queue.h"

#include <future>

namespace kestov {
namespace {

// Bytes of the UTF-8 sequence a lead byte starts (1 for ASCII and for a byte
// that starts none).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  return 1;
}

// Whether every lead byte is followed by the continuation bytes it announces:
// text that is not UTF-8 is refused whole, as the injector refuses it.
bool SplitsIntoCharacters(const std::string& utf8) {
  for (size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    const size_t length = SequenceLength(lead);
    if ((length == 1 && lead >= 0x80) || at + length > utf8.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(utf8[at + k]) & 0xc0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

}  // namespace

InjectionQueue::InjectionQueue(std::unique_ptr<IInputInjector> injector)
    : injector_(std::move(injector)), bounds_(injector_->screenBounds()), thread_(&InjectionQueue::run, this) {}

InjectionQueue::~InjectionQueue() {
  cancelText();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void InjectionQueue::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void InjectionQueue::playPointer(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!tasks_.empty() || playing_ || stopping_ || !injector_->pointerCommandsReturnAtOnce()) {
    tasks_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
    return;
  }
  // Held while it plays: the queue's thread takes nothing meanwhile, and
  // a post from another thread waits until it has been played.
  playing_ = true;
  task(*injector_);
  playing_ = false;
}

template <typename T>
T InjectionQueue::ask(std::function<T(IInputInjector&)> query) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> future = answer->get_future();
  post([query = std::move(query), answer](IInputInjector& injector) { answer->set_value(query(injector)); });
  return future.get();
}

void InjectionQueue::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Everything queued is played before the end: releases come last.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      playing_ = true;
    }
    task(*injector_);
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  injector_.reset();
}

std::optional<PointF> InjectionQueue::pointerPosition() {
  return ask<std::optional<PointF>>([](IInputInjector& injector) { return injector.pointerPosition(); });
}

bool InjectionQueue::moveTo(PointF p) {
  playPointer([p](IInputInjector& injector) { injector.moveTo(p); });
  return true;
}

bool InjectionQueue::button(int button, bool pressed) {
  playPointer([button, pressed](IInputInjector& injector) { injector.button(button, pressed); });
  return true;
}

bool InjectionQueue::key(uint32_t keysym, bool pressed) {
  post([keysym, pressed](IInputInjector& injector) { injector.key(keysym, pressed); });
  return true;
}

bool InjectionQueue::typeText(const std::string& utf8) {
  if (!SplitsIntoCharacters(utf8)) return false;
  const uint64_t generation = textGeneration_.load();
  post([this, utf8, generation](IInputInjector& injector) { typeOnQueue(injector, utf8, generation); });
  return true;
}

void InjectionQueue::typeOnQueue(IInputInjector& injector, const std::string& utf8, uint64_t generation) {
  for (size_t at = 0; at < utf8.size();) {
    // A cancel takes effect between two characters.
    if (textGeneration_.load() != generation) return;
    const size_t length = SequenceLength(static_cast<unsigned char>(utf8[at]));
    if (injector.typeText(utf8.substr(at, length))) ++typed_;
    at += length;
  }
}

void InjectionQueue::cancelText() { ++textGeneration_; }

bool InjectionQueue::capsLockOn() {
  return ask<bool>([](IInputInjector& injector) { return injector.capsLockOn(); });
}

bool InjectionQueue::toggleCapsLock() {
  post([](IInputInjector& injector) { injector.toggleCapsLock(); });
  return true;
}

bool InjectionQueue::setCapsLock(bool on) {
  post([on](IInputInjector& injector) { injector.setCapsLock(on); });
  return true;
}

}  // namespace kestov
