#include "load_worker.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "wire/envelope.h"

namespace orvan::bench {
namespace {

constexpr int kMaxEvents = 512;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kPollSliceNs = 5 * kNsPerMs;  // how often a waiting step looks at the clock
constexpr size_t kMaxErrorText = 200;
constexpr size_t kSampleReserve = 1 << 18;

bool Sends(const LoadClient& client, PhasePlan::Kind kind) {
  return kind == PhasePlan::Kind::kPacedBroadcast ? client.sender && client.broadcast.has_value()
                                                  : client.direct.has_value();
}

}  // namespace

int64_t ToNs(LoadClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

LoadWorker::LoadWorker() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

LoadWorker::~LoadWorker() {
  closeAll();
  if (epoll_ >= 0) ::close(epoll_);
}

void LoadWorker::add(std::unique_ptr<LoadClient> client) {
  client->slot = clients_.size();
  clients_.push_back(std::move(client));
}

void LoadWorker::closeAll() {
  for (auto& client : clients_) client->connection.close();
}

double LoadWorker::threadCpuSeconds() const {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string LoadWorker::closedSummary() const {
  std::map<int, int> codes;
  for (const auto& client : clients_) {
    if (client->connection.state() == LoadConnection::State::kClosed) ++codes[client->connection.closeCode()];
  }
  std::string text;
  for (const auto& [code, count] : codes) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " closed with " +
            (code == 0 ? std::string("no close frame") : std::to_string(code));
  }
  return text;
}

bool LoadWorker::failClient(LoadClient& client) {
  if (error_.empty()) error_ = client.user + ": " + client.connection.error();
  return false;
}

void LoadWorker::updateInterest(size_t index) {
  LoadClient& client = *clients_[index];
  bool wants = client.connection.wantsWrite();
  if (wants == client.writeArmed || client.connection.fd() < 0) return;
  epoll_event event{};
  event.events = wants ? EPOLLIN | EPOLLOUT : EPOLLIN;
  event.data.u64 = index;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, client.connection.fd(), &event);
  client.writeArmed = wants;
}

bool LoadWorker::poll(int64_t timeoutNs) {
  epoll_event events[kMaxEvents];
  timespec timeout{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
  int n = epoll_pwait2(epoll_, events, kMaxEvents, &timeout, nullptr);
  if (n < 0 && errno == ENOSYS) {
    n = epoll_wait(epoll_, events, kMaxEvents, static_cast<int>((timeoutNs + kNsPerMs - 1) / kNsPerMs));
  }
  if (n < 0) {
    if (errno == EINTR) return true;
    error_ = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  for (int e = 0; e < n; ++e) {
    size_t index = events[e].data.u64;
    LoadClient& client = *clients_[index];
    LoadConnection& connection = client.connection;
    if (connection.fd() < 0) continue;
    if ((events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && connection.wantsWrite() &&
        !connection.onWritable()) {
      return failClient(client);
    }
    if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      current_ = &client;
      bool alive = connection.onReadable(*this);
      current_ = nullptr;
      if (!alive) return failClient(client);
    }
    updateInterest(index);
  }
  return true;
}

bool LoadWorker::connectAll(const sockaddr_in& server, const std::string& path, LoadClock::time_point deadline,
                            int maxInFlight) {
  size_t next = 0;
  size_t open = 0;
  while (open < clients_.size()) {
    size_t inFlight = 0;
    open = 0;
    for (size_t i = 0; i < next; ++i) {
      if (clients_[i]->connection.open()) ++open;
      else ++inFlight;
    }
    for (; next < clients_.size() && inFlight < static_cast<size_t>(maxInFlight); ++next, ++inFlight) {
      LoadClient& client = *clients_[next];
      if (!client.connection.start(server, client.sourceAddress, path, client.token)) return failClient(client);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT;
      event.data.u64 = next;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, client.connection.fd(), &event);
      client.writeArmed = true;
    }
    if (open == clients_.size()) break;
    if (LoadClock::now() > deadline) {
      error_ = std::to_string(open) + " of " + std::to_string(clients_.size()) + " connected before the deadline";
      return false;
    }
    if (!poll(kPollSliceNs)) return false;
  }
  return true;
}

bool LoadWorker::joinAll(const std::string& vhost, bool waitReady, int peers, LoadClock::time_point deadline) {
  PhaseResult answers;
  result_ = &answers;  // collects ERROR answers
  for (auto& client : clients_) {
    wire::Envelope join;
    join.type = "JOIN";
    join.seq = ++client->seq;
    join.vhost = vhost;
    join.from = client->user;
    join.callType = client->callType;
    join.payload = {{"reconnect", false}};
    if (!client->connection.sendText(wire::EncodeEnvelope(join, wire::InvalidUtf8::kThrow))) {
      result_ = nullptr;
      return failClient(*client);
    }
  }
  for (size_t i = 0; i < clients_.size(); ++i) updateInterest(i);
  bool ok = true;
  for (;;) {
    size_t done = static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) {
      return c->joined && (!waitReady || c->ready) && c->peersKnown >= peers;
    }));
    if (done == clients_.size()) break;
    if (answers.errors > 0) {
      error_ = "JOIN refused: " + answers.firstError;
      ok = false;
      break;
    }
    if (LoadClock::now() > deadline) {
      error_ = std::to_string(done) + " of " + std::to_string(clients_.size()) + " joined before the deadline";
      ok = false;
      break;
    }
    if (!poll(kPollSliceNs)) {
      ok = false;
      break;
    }
  }
  result_ = nullptr;
  return ok;
}

bool LoadWorker::drain(LoadClock::time_point until) {
  for (LoadClock::time_point now = LoadClock::now(); now < until; now = LoadClock::now()) {
    if (!poll(std::min<int64_t>(kPollSliceNs, ToNs(until) - ToNs(now)))) return false;
  }
  return true;
}

bool LoadWorker::drainUntilQuiet(LoadClock::duration quiet, LoadClock::time_point deadline) {
  lastText_ = LoadClock::now();
  for (LoadClock::time_point now = lastText_; now < deadline && now - lastText_ < quiet; now = LoadClock::now()) {
    if (!poll(kPollSliceNs)) return false;
  }
  return true;
}

bool LoadWorker::sendStamped(LoadClient& client, const StampedMessage& message, int64_t stampNs) {
  ++result_->sent;
  return client.connection.sendText(message.text(stampNs, ++client.seq));
}

void LoadWorker::onText(LoadConnection&, std::string_view text) {
  lastText_ = LoadClock::now();
  std::string_view type = StampedMessage::TypeOf(text);
  if (type == "MESSAGE") {
    std::optional<int64_t> stamp = StampedMessage::StampOf(text);
    if (!plan_ || !stamp || *stamp < phaseStartNs_) return;  // a straggler of an earlier phase
    int64_t now = ToNs(LoadClock::now());
    result_->latenciesNs.push_back(now - *stamp);
    if (now < phaseEndNs_) {
      ++result_->received;
      if (plan_->kind == PhasePlan::Kind::kSaturated && current_->direct) {
        sendStamped(*current_, *current_->direct, now);
      }
    } else {
      ++result_->late;
    }
  } else if (type == "JOIN_OK") {
    current_->joined = true;
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_object() && answer.contains("payload") && answer["payload"].is_object()) {
      auto participants = answer["payload"].find("participants");
      if (participants != answer["payload"].end() && participants->is_array()) {
        current_->peersKnown += static_cast<int>(participants->size());
      }
    }
  } else if (type == "JOIN") {
    ++current_->peersKnown;
  } else if (type == "READY") {
    current_->ready = true;
  } else if (type == "ERROR" && result_) {
    if (result_->errors++ == 0) result_->firstError = std::string(text.substr(0, kMaxErrorText));
  }
}

size_t LoadWorker::senderCount(PhasePlan::Kind kind) const {
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [&](const auto& client) { return Sends(*client, kind); }));
}

bool LoadWorker::runPhase(const PhasePlan& plan, PhaseResult* out) {
  *out = PhaseResult{};
  out->latenciesNs.reserve(kSampleReserve);
  out->sendLagNs.reserve(plan.kind == PhasePlan::Kind::kSaturated ? 0 : kSampleReserve);
  double cpuStart = threadCpuSeconds();
  if (!drain(plan.start)) return false;  // all workers begin together
  plan_ = &plan;
  result_ = out;
  phaseStartNs_ = ToNs(plan.start);
  phaseEndNs_ = ToNs(plan.end);
  std::vector<LoadClient*> senders;
  for (auto& client : clients_) {
    if (Sends(*client, plan.kind)) senders.push_back(client.get());
  }
  bool ok = true;
  if (plan.kind == PhasePlan::Kind::kSaturated) {
    int64_t now = ToNs(LoadClock::now());
    for (LoadClient* client : senders) {
      for (int w = 0; w < plan.window && ok; ++w) ok = sendStamped(*client, *client->direct, now) || failClient(*client);
    }
    for (size_t i = 0; i < clients_.size(); ++i) updateInterest(i);
  }
  const double intervalNs = plan.rate > 0 ? 1e9 / plan.rate : 0;
  long long scheduled = 0;
  size_t nextSender = 0;
  bool paced = plan.kind != PhasePlan::Kind::kSaturated && intervalNs > 0 && !senders.empty();
  while (ok) {
    int64_t now = ToNs(LoadClock::now());
    if (now >= ToNs(plan.drainEnd)) break;
    int64_t wakeAt = std::min(now + kPollSliceNs, ToNs(plan.drainEnd));
    if (paced && now < phaseEndNs_) {
      // Open loop: every message due by now goes out, stamped with the time it was due.
      for (;;) {
        int64_t due = phaseStartNs_ + static_cast<int64_t>(static_cast<double>(scheduled) * intervalNs);
        if (due > now || due >= phaseEndNs_) {
          wakeAt = std::min(wakeAt, due);
          break;
        }
        LoadClient& client = *senders[nextSender];
        nextSender = (nextSender + 1) % senders.size();
        ++scheduled;
        const StampedMessage& message =
            plan.kind == PhasePlan::Kind::kPacedBroadcast ? *client.broadcast : *client.direct;
        out->sendLagNs.push_back(now - due);
        if (!sendStamped(client, message, due)) {
          ok = failClient(client);
          break;
        }
        if (client.connection.wantsWrite() && !client.writeArmed) updateInterest(client.slot);
      }
    }
    if (ok) ok = poll(std::max<int64_t>(0, wakeAt - ToNs(LoadClock::now())));
  }
  plan_ = nullptr;
  result_ = nullptr;
  out->cpuSeconds = threadCpuSeconds() - cpuStart;
  return ok;
}

}  // namespace orvan::bench
