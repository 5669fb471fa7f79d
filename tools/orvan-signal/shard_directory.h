// Every I/O shard's io_context, hub and WebSocket listener, for the few
// connections served apart from their room's home: wss:// ones, whose join
// token cannot be read before the TLS handshake, stay on the shard that
// accepted them while their room lives on its home. Their hub events are
// posted to the home's thread and the hub's sends and closes back to the
// connection's; each way is one io_context queue, so order is kept.
//
// Thread contract: filled before the shard threads start, read-only after;
// onHub() and ShardOutput run on the calling shard's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "signal_hub.h"

namespace orvan::internal {

class IWsListener;

struct ShardDirectory {
  std::vector<asio::io_context*> io;
  std::vector<SignalHub*> hubs;
  std::vector<IWsListener*> listeners;

  size_t size() const { return io.size(); }
  // The shard whose listener serves connection `id` (ids carry it).
  size_t ownerOf(ConnId id) const { return static_cast<size_t>(id % io.size()); }
  // Runs `task` with the hub of `shard`: at once when `caller` is that shard,
  // else posted to its thread.
  void onHub(size_t shard, size_t caller, std::function<void(SignalHub&)> task) const;
};

// A hub's output: each connection's own listener, on that listener's thread.
class ShardOutput final : public ISignalOutput {
 public:
  ShardOutput(size_t self, const ShardDirectory& directory) : self_(self), directory_(directory) {}

  void sendText(ConnId id, const std::string& text) override;
  void sendToMany(const std::vector<ConnId>& ids, const std::string& text) override;
  void closeConnection(ConnId id, int code, const std::string& reason) override;

 private:
  // Runs `task` with the listener of `id`, on its thread.
  void onListener(ConnId id, std::function<void(ISignalOutput&)> task);

  size_t self_;
  const ShardDirectory& directory_;
};

}  // namespace orvan::internal
