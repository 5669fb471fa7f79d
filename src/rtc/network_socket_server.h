// The socket server of the SDK's WebRTC network threads.
#pragma once

#include <atomic>
#include <vector>

#include "rtc_base/physical_socket_server.h"

namespace orvan::internal {

class DatagramSocket;

// libwebrtc's socket server whose UDP sockets are DatagramSockets; every
// other kind is libwebrtc's own. Hand it to webrtc::Thread's constructor
// (or to NetworkThread's, which batches the sends of every task too).
//
// Batched sends: while a SendBatch is open on the server's thread, datagrams
// its UDP sockets are asked to send are queued per socket and leave with one
// sendmmsg each when the outermost batch closes (or when a socket's queue is
// full). A socket opens one around each readable/writable event it handles
// (the reads of one wake-up and the replies they cause), NetworkThread around
// each task; Wait sends anything still queued before the thread sleeps.
// Outside a batch, and on any other thread, a send is one system call as in
// libwebrtc.
//
// A span above 1 lets the datagrams of that many consecutive tasks' batches
// leave together: a server whose every packet to a peer is a task of its own
// sends a burst with one call instead of one per packet, at the cost of a
// datagram waiting for up to span - 1 later tasks (never for the thread's
// sleep). The span counts tasks only: what a socket event queues leaves when
// the event is handled, as the wait that dispatched it may sleep again
// without returning.
class NetworkSocketServer : public rtc::PhysicalSocketServer {
 public:
  explicit NetworkSocketServer(int batchSpan = 1);

  // Sends made on the server's thread while one is alive are batched.
  class SendBatch {
   public:
    explicit SendBatch(NetworkSocketServer& server);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

   private:
    NetworkSocketServer* const server_;  // null when opened on another thread
  };

  // Threads: called on the network thread.
  rtc::Socket* CreateSocket(int family, int type) override;
  // Sends what is queued, then waits as libwebrtc's server does.
  bool Wait(webrtc::TimeDelta maxWait, bool processIo) override;
  // Threads: the thread's constructor and destructor.
  void SetMessageQueue(rtc::Thread* queue) override;

  // Whether the calling thread is the one this server serves. Free-threaded.
  bool onOwnThread() const;
  // Whether sends made now are to be queued: on the server's thread, inside
  // a batch.
  bool batching() const;

  // Threads: the server's thread.
  // A socket tells the server it has datagrams queued; it is flushed when
  // the outermost batch closes.
  void queued(DatagramSocket& socket);
  // A socket closes or goes away: no flush for it any more.
  void forget(DatagramSocket& socket);
  // Sends what every socket has queued.
  void flushQueued();

 private:
  std::atomic<rtc::Thread*> thread_{nullptr};
  const int batchSpan_;
  int depth_ = 0;  // open batches on the server's thread
  bool waiting_ = false;  // in Wait on the server's thread, which handles socket events
  int closedWithQueue_ = 0;  // outermost batches closed since the last flush with datagrams queued
  std::vector<DatagramSocket*> queuedSockets_;
};

}  // namespace orvan::internal
