#include "rtc/network_socket_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "rtc/datagram_socket.h"
#include "rtc_base/thread.h"

namespace orvan::internal {

NetworkSocketServer::NetworkSocketServer(int batchSpan) : batchSpan_(std::max(batchSpan, 1)) {}

NetworkSocketServer::SendBatch::SendBatch(NetworkSocketServer& server)
    : server_(server.onOwnThread() ? &server : nullptr) {
  if (server_ != nullptr) ++server_->depth_;
}

NetworkSocketServer::SendBatch::~SendBatch() {
  if (server_ == nullptr) return;
  if (--server_->depth_ > 0 || server_->queuedSockets_.empty()) return;
  if (server_->waiting_ || ++server_->closedWithQueue_ >= server_->batchSpan_) {
    server_->flushQueued();
  }
}

rtc::Socket* NetworkSocketServer::CreateSocket(int family, int type) {
  if (type != SOCK_DGRAM) return rtc::PhysicalSocketServer::CreateSocket(family, type);
  auto socket = std::make_unique<DatagramSocket>(this);
  return socket->Create(family, type) ? socket.release() : nullptr;
}

bool NetworkSocketServer::Wait(webrtc::TimeDelta maxWait, bool processIo) {
  if (!onOwnThread()) return rtc::PhysicalSocketServer::Wait(maxWait, processIo);
  flushQueued();
  // The base class handles socket events and sleeps again until its time is
  // up or the thread is woken, so an event's datagrams cannot wait for a
  // later batch.
  const bool outer = waiting_;
  waiting_ = true;
  const bool result = rtc::PhysicalSocketServer::Wait(maxWait, processIo);
  waiting_ = outer;
  return result;
}

void NetworkSocketServer::SetMessageQueue(rtc::Thread* queue) {
  thread_.store(queue, std::memory_order_release);
}

bool NetworkSocketServer::onOwnThread() const {
  const rtc::Thread* thread = thread_.load(std::memory_order_acquire);
  return thread != nullptr && thread->IsCurrent();
}

bool NetworkSocketServer::batching() const { return onOwnThread() && depth_ > 0; }

void NetworkSocketServer::queued(DatagramSocket& socket) { queuedSockets_.push_back(&socket); }

void NetworkSocketServer::forget(DatagramSocket& socket) {
  queuedSockets_.erase(std::remove(queuedSockets_.begin(), queuedSockets_.end(), &socket),
                       queuedSockets_.end());
}

void NetworkSocketServer::flushQueued() {
  // Flushing signals nothing, so no socket comes or goes meanwhile. A socket
  // whose kernel buffer is full keeps the rest and sends it itself once it
  // is writable again.
  for (DatagramSocket* socket : queuedSockets_) socket->flushForBatch();
  queuedSockets_.clear();
  closedWithQueue_ = 0;
}

}  // namespace orvan::internal
