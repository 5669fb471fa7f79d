#include "account/vexi_account_live.h"

#include <cassert>
#include <random>

#include <nlohmann/json.hpp>

#include "account/account_log.h"
#include "account/vexi_account.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "orvan/main_queue.h"
#include "signaling/ws_transport.h"
#include "wire/device_claim.h"
#include "wire/json_limits.h"

namespace kestov {
namespace {

std::string Text(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string LiveUrlForBase(const std::string& baseUrl) {
  if (baseUrl.rfind("https://", 0) == 0) return "wss://" + baseUrl.substr(8) + kLivePath;
  if (baseUrl.rfind("http://", 0) == 0) return "ws://" + baseUrl.substr(7) + kLivePath;
  return {};
}

// Readiness, waiters and observers: main queue only (observers are added
// from anywhere, under the mutex).
struct VexiAccountLive::MainSide {
  bool ready = false;
  uint64_t next_waiter = 0;
  std::map<uint64_t, std::function<void(bool)>> waiters;

  std::mutex observers_mutex;
  std::map<int, LiveObserver> observers;
  int last_observer = 0;

  void becomeReady() {
    ready = true;
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& [id, done] : waiting) done(true);
  }

  template <typename Call>
  void each(Call call) {
    std::map<int, LiveObserver> copy;
    {
      std::lock_guard<std::mutex> lock(observers_mutex);
      copy = observers;
    }
    for (auto& [id, observer] : copy) call(observer);
  }
};

VexiAccountLive::VexiAccountLive(VexiAccount& account, LiveOptions options)
    : account_(account),
      options_(std::move(options)),
      q_(orvan::internal::Executor::Create("vexi.account.live")),
      token_q_(orvan::internal::Executor::Create("vexi.account.live.token")),
      main_(std::make_shared<MainSide>()) {}

VexiAccountLive& VexiAccountLive::shared() {
  // Never destroyed: its threads may still run while the process exits.
  static VexiAccountLive* instance = new VexiAccountLive(VexiAccount::shared());
  return *instance;
}

VexiAccountLive::~VexiAccountLive() {
  // Nothing of ours runs once both executors are dead and drained; the
  // transport's I/O thread is joined when it goes.
  token_q_->shutdown();
  token_q_->drain();
  q_->post([this] { task_.reset(); });
  q_->drain();
  q_->shutdown();
  q_->drain();
  task_.reset();
}

double VexiAccountLive::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void VexiAccountLive::startApp() { start(false, "", "", ""); }

void VexiAccountLive::startHost(const std::string& installId, const std::string& name,
                                const std::string& deviceKeyPem) {
  start(true, installId, name, deviceKeyPem);
}

void VexiAccountLive::start(bool host, const std::string& installId, const std::string& name,
                            const std::string& deviceKeyPem) {
  q_->post([this, host, installId, name, deviceKeyPem] {
    if (started_) return;
    started_ = true;
    host_ = host;
    install_id_ = installId;
    name_ = name;
    device_key_pem_ = deviceKeyPem;
    onTick();
  });
}

void VexiAccountLive::setControlled(bool controlled) {
  q_->post([this, controlled] {
    if (controlled == controlled_) return;
    controlled_ = controlled;
    sendJson(nlohmann::json{{"type", "state"}, {"controlled", controlled}}.dump());
  });
}

void VexiAccountLive::sendReleased(const std::string& reqId) {
  q_->post([this, reqId] { sendJson(nlohmann::json{{"type", "released"}, {"reqId", reqId}}.dump()); });
}

void VexiAccountLive::whenReadyWithin(std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  if (!done) return;
  assert(orvan::MainQueue::isMainThread());
  if (main_->ready) {
    done(true);
    return;
  }
  const uint64_t id = ++main_->next_waiter;
  main_->waiters[id] = std::move(done);
  std::weak_ptr<MainSide> weak = main_;
  q_->postDelayed(
      [weak, id] {
        orvan::MainQueue::post([weak, id] {
          auto main = weak.lock();
          if (!main) return;
          auto it = main->waiters.find(id);
          if (it == main->waiters.end()) return;
          auto waiting = std::move(it->second);
          main->waiters.erase(it);
          waiting(false);
        });
      },
      static_cast<int32_t>(timeout.count()));
}

int VexiAccountLive::addObserver(LiveObserver observer) {
  std::lock_guard<std::mutex> lock(main_->observers_mutex);
  const int id = ++main_->last_observer;
  main_->observers[id] = std::move(observer);
  return id;
}

void VexiAccountLive::removeObserver(int id) {
  std::lock_guard<std::mutex> lock(main_->observers_mutex);
  main_->observers.erase(id);
}

void VexiAccountLive::onTick() {
  ORVAN_DCHECK_RUN_ON(q_);
  const double t = now();
  if (task_) {
    if (account_.loggedIn() && account_.email() == email_) {
      if (t - last_recv_at_ > kLiveSilenceSeconds) {
        AccountLogf("[账号] 长连接:%.0f 秒没收到任何消息,当作断了", t - last_recv_at_);
        drop(false, -1);
      } else if (t - last_ping_at_ >= kLivePingSeconds) {
        last_ping_at_ = t;
        sendJson(R"({"type":"ping"})");
      }
    } else {
      AccountLog("[账号] 长连接:登录变了,断开重连");
      drop(false, 0);
    }
  } else if (!connecting_ && t >= next_attempt_at_) {
    if (account_.loggedIn()) {
      connect();
    } else {
      backoff_ = 1;
    }
  }
  q_->postDelayed([this] { onTick(); }, static_cast<int32_t>(options_.tickInterval.count()));
}

void VexiAccountLive::connect() {
  ORVAN_DCHECK_RUN_ON(q_);
  connecting_ = true;
  const uint64_t gen = ++gen_;
  token_q_->post([this, gen] {
    std::string token = account_.freshAccessToken().value_or("");
    std::string base = account_.baseUrl();
    std::string email = account_.loggedIn() ? account_.email() : std::string();
    std::string caFile = account_.caFile();
    q_->post([this, gen, token, base, email, caFile] {
      if (gen != gen_) return;
      connecting_ = false;
      const std::string url = LiveUrlForBase(base);
      if (token.empty() || email.empty() || url.empty()) {
        next_attempt_at_ = now() + 1;
        return;
      }
      orvan::internal::WsTransportHandlers handlers;
      handlers.onOpen = [this, gen] { q_->post([this, gen] { opened(gen); }); };
      handlers.onMessage = [this, gen](const std::string& text) {
        q_->post([this, gen, text] { received(gen, text); });
      };
      handlers.onClose = [this, gen](int code, const std::string& reason) {
        q_->post([this, gen, code, reason] { failed(gen, 0, code, reason.empty() ? "closed" : reason); });
      };
      handlers.onFail = [this, gen](int status, const std::string& why) {
        q_->post([this, gen, status, why] { failed(gen, status, 0, why); });
      };
      auto transport = std::make_unique<orvan::internal::WsTransport>(std::move(handlers));
      orvan::internal::WsTlsOptions tls;
      tls.caFile = caFile;
      tls.maxMessageBytes = kLiveMaxMessageBytes;
      task_ = std::move(transport);
      hello_sent_ = false;
      email_ = email;
      token_ = token;
      const double t = now();
      connected_at_ = last_recv_at_ = last_ping_at_ = t;
      if (task_->connect(url, token, tls) != 0) {
        AccountLog("[账号] 长连接断开: 连接没能开始 (HTTP 0, close 0)");
        drop(false, -1);
      }
    });
  });
}

void VexiAccountLive::opened(uint64_t gen) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (gen != gen_ || !task_) return;
  hello_sent_ = false;
  // A host answers the challenge the server opens with; an app needs none.
  if (!host_) sendHello({});
}

void VexiAccountLive::sendHello(const std::string& nonce) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (hello_sent_) return;
  hello_sent_ = true;
  nlohmann::json hello = {{"type", "hello"}, {"role", host_ ? "host" : "app"}};
  if (host_) {
    hello["installId"] = install_id_;
    hello["name"] = name_;
    hello["platform"] = "mac";
    hello["version"] = "";
    hello["controlled"] = controlled_;
    if (auto claim = orvan::wire::SignDeviceClaim(nonce, install_id_, device_key_pem_)) {
      orvan::wire::AddDeviceClaim(hello, *claim);
    } else {
      AccountLog("[账号] 长连接:没有本机设备密钥,服务器不会认下本机");
    }
  }
  sendJson(hello.dump());
  std::weak_ptr<MainSide> weak = main_;
  orvan::MainQueue::post([weak] {
    if (auto main = weak.lock()) main->each([](LiveObserver& o) {
        if (o.onConnectionChanged) o.onConnectionChanged(true);
      });
  });
}

void VexiAccountLive::failed(uint64_t gen, int httpStatus, int closeCode, const std::string& why) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (gen != gen_ || !task_) return;
  const bool unauthorized = httpStatus == 401 || closeCode == 4401;
  AccountLogf("[账号] 长连接断开: %s (HTTP %d, close %d)", why.c_str(), httpStatus, closeCode);
  drop(unauthorized, -1);
}

void VexiAccountLive::received(uint64_t gen, const std::string& text) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (gen != gen_ || !task_) return;
  last_recv_at_ = now();
  const nlohmann::json message = orvan::wire::ParseJsonBounded(text);
  if (!message.is_object()) return;
  const std::string type = Text(message, "type");
  std::weak_ptr<MainSide> weak = main_;
  if (type == orvan::wire::kLiveChallengeType) {
    if (host_) sendHello(orvan::wire::LiveChallengeNonce(message));
  } else if (type == "devices") {
    auto devices = ParseDevices(message);
    orvan::MainQueue::post([weak, devices] {
      auto main = weak.lock();
      if (!main) return;
      main->becomeReady();
      main->each([&](LiveObserver& o) {
        if (o.onDevices) o.onDevices(devices);
      });
    });
  } else if (type == "welcome") {
    LiveWelcome welcome;
    welcome.deviceCode = Text(message, "deviceCode");
    welcome.pairKey = Text(message, "pairKey");
    if (auto it = message.find("preview"); it != message.end()) {
      if (it->is_boolean()) welcome.previewMissing = !it->get<bool>();
      else if (it->is_number()) welcome.previewMissing = it->get<double>() == 0;
    }
    account_.store().adoptPairKey(welcome.pairKey);
    AccountLogf("[账号] 长连接:服务器认下本机 设备码=%s 封面%s", welcome.deviceCode.c_str(),
                welcome.previewMissing ? "缺" : "在");
    orvan::MainQueue::post([weak, welcome] {
      auto main = weak.lock();
      if (!main) return;
      main->becomeReady();
      main->each([&](LiveObserver& o) {
        if (o.onWelcome) o.onWelcome(welcome);
      });
    });
  } else if (type == "takeover") {
    const std::string reqId = Text(message, "reqId");
    AccountLogf("[账号] 长连接:同账号的设备要求接管 reqId=%s", reqId.c_str());
    orvan::MainQueue::post([weak, reqId] {
      if (auto main = weak.lock()) main->each([&](LiveObserver& o) {
          if (o.onTakeover) o.onTakeover(reqId);
        });
    });
  } else if (type == "takeover_ready" || type == "takeover_failed") {
    const std::string reqId = Text(message, "reqId");
    const bool ready = type == "takeover_ready";
    AccountLogf("[账号] 长连接:接管结果 %s reqId=%s", type.c_str(), reqId.c_str());
    orvan::MainQueue::post([weak, reqId, ready] {
      if (auto main = weak.lock()) main->each([&](LiveObserver& o) {
          if (o.onTakeoverResult) o.onTakeoverResult(reqId, ready);
        });
    });
  } else if (type == "session_revoked") {
    drop(true, -1);
  } else if (type == "error") {
    const std::string code = Text(message, "code");
    AccountLogf("[账号] 长连接:服务器报错 %s", code.c_str());
    if (code == "vexi_token_invalid") drop(true, -1);
    if (code == "vexi_device_unproven") AccountLog("[账号] 长连接:服务器不认本机的设备密钥(本设备已由另一把密钥认领)");
  }
}

void VexiAccountLive::drop(bool unauthorized, double retrySeconds) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (!task_) return;
  const double t = now();  // the moment of the drop, not the end of the closing handshake
  ++gen_;
  // Joins the transport's I/O thread; its late callbacks carry an old generation.
  task_->closeAndDisconnect(kLiveNormalClose, kLiveCloseWait);
  task_.reset();
  std::weak_ptr<MainSide> weak = main_;
  orvan::MainQueue::post([weak] {
    auto main = weak.lock();
    if (!main) return;
    main->ready = false;
    main->each([](LiveObserver& o) {
      if (o.onConnectionChanged) o.onConnectionChanged(false);
    });
  });
  if (unauthorized) {
    const std::string token = token_;
    token_q_->post([this, token] { account_.store().invalidateAccessToken(token); });
    next_attempt_at_ = t + 1;
  } else if (retrySeconds >= 0) {
    next_attempt_at_ = t + retrySeconds;
  } else {
    if (t - connected_at_ > kLiveStableSeconds) backoff_ = 1;
    static thread_local std::mt19937 random{std::random_device{}()};
    const int jitterMs = std::uniform_int_distribution<int>(0, 499)(random);
    next_attempt_at_ = t + backoff_ + jitterMs / 1000.0;
    backoff_ = std::min(backoff_, kLiveMaxBackoffBase) * 2;
  }
}

void VexiAccountLive::sendJson(const std::string& text) {
  ORVAN_DCHECK_RUN_ON(q_);
  if (task_) task_->send(text);
}

}  // namespace kestov
