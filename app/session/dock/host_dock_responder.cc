#include "session/dock/host_dock_responder.h"

#include <thread>

#include "platform/child_spawn.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool LaunchDetached(const std::vector<std::string>& command) {
  const pid_t pid = SpawnChild({command, {}, -1, /*newSession=*/true});
  if (pid < 0) return false;
  // The application lives on; only its exit status is collected.
  std::thread([pid] { WaitChild(pid); }).detach();
  return true;
}

HostDockResponder::HostDockResponder(Backend backend, ISessionScheduler& scheduler, Hooks hooks)
    : backend_(std::move(backend)), scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

HostDockResponder::~HostDockResponder() {
  *alive_ = false;
  if (pushTask_ != 0) scheduler_.cancel(pushTask_);
}

std::string HostDockResponder::peer() const { return hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string(); }

void HostDockResponder::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void HostDockResponder::handleMessage(const std::string& from, const std::string& text) {
  const std::string to = peer();
  if (to.empty() || from != to) return;
  if (StartsWith(text, kDockGetPrefix)) {
    const DockRequest request = ParseDockGet(AfterPrefix(text, kDockGetPrefix));
    if (request.full || from != dockPeer_) {
      dockPeer_ = from;
      iconsSent_.clear();
      lastSent_.clear();
    }
    if (!watching_ && backend_.startWatch) {
      watching_ = true;
      backend_.startWatch();
    }
    sendDock(request.seq, from);
    return;
  }
  if (StartsWith(text, kDockOpenPrefix)) {
    const std::optional<DockOpen> request = ParseDockOpen(AfterPrefix(text, kDockOpenPrefix));
    if (request) open(from, request->x, request->path);
  }
}

void HostDockResponder::sendDock(const std::string& seq, const std::string& to) {
  const std::set<std::string> skip = iconsSent_;
  auto snapshot = std::make_shared<DockSnapshot>();
  auto json = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground(
      [read = backend_.read, skip, snapshot, json] {
        if (!read) return;
        *snapshot = read(skip);
        *json = DockJson(snapshot->entries);
      },
      [this, alive, seq, to, snapshot, json] {
        if (alive.expired() || !*alive.lock()) return;
        if (peer() != to || !hooks_.send) return;
        const bool push = seq == "0";
        if (!snapshot->error.empty()) {
          // A failed read: a request learns why, a push sends nothing.
          if (!push) hooks_.send(to, std::string(kDockErrPrefix) + seq + "," + snapshot->error);
          return;
        }
        if (push && *json == lastSent_) return;
        lastSent_ = *json;
        for (const DockEntry& entry : snapshot->entries) {
          if (!entry.iconBase64.empty()) iconsSent_.insert(entry.path);
        }
        lastList_ = std::move(*snapshot);
        for (const std::string& message : ChunkMessages(kDockPartPrefix, seq, *json)) hooks_.send(to, message);
      });
}

void HostDockResponder::onAppsChanged() {
  if (dockPeer_.empty() || dockPeer_ != peer()) return;
  if (pushTask_ != 0) scheduler_.cancel(pushTask_);
  std::weak_ptr<bool> alive = alive_;
  pushTask_ = scheduler_.postDelayed(kPushDelaySeconds, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    pushTask_ = 0;
    if (dockPeer_.empty() || dockPeer_ != peer()) return;
    sendDock("0", dockPeer_);
  });
}

void HostDockResponder::open(const std::string& to, long x, const std::string& path) {
  // Only what this controller was shown: never a path of its choosing.
  long index = -1;
  const auto& entries = lastList_.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].separator && entries[i].path == path && (index < 0 || entries[i].x == x)) {
      index = static_cast<long>(i);
      if (entries[i].x == x) break;
    }
  }
  auto reply = [this, to](const std::string& reason) {
    if (peer() != to || !hooks_.send) return;
    hooks_.send(to, reason.empty() ? std::string(kDockOk) : std::string(kDockErrPrefix) + "0," + reason);
  };
  if (path.empty() || index < 0) {
    log("[远程程序坞] 程序坞里找不到 " + LoggableControlMessage(LastComponent(path)));
    reply("gone");
    return;
  }
  const unsigned long window = lastList_.windows[static_cast<size_t>(index)];
  const std::vector<std::string> command = lastList_.commands[static_cast<size_t>(index)];
  auto result = std::make_shared<std::string>();
  std::weak_ptr<bool> alive = alive_;
  scheduler_.runInBackground(
      [activate = backend_.activate, launch = backend_.launch, window, command, result] {
        if (window != 0) {
          *result = activate && activate(window) ? "" : "failed";
        } else if (!command.empty()) {
          *result = launch && launch(command) ? "" : "failed";
        } else {
          *result = "gone";
        }
      },
      [this, alive, path, window, result, reply] {
        if (alive.expired() || !*alive.lock()) return;
        log("[远程程序坞] 点 " + LoggableControlMessage(LastComponent(path)) + ":" + (window ? "激活" : "启动") + " " +
            (result->empty() ? "0" : *result));
        reply(*result);
      });
}

}  // namespace kestov
