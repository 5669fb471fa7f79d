#include "shard_directory.h"

#include <map>
#include <memory>
#include <utility>

#include <asio/post.hpp>

#include "ws_listener.h"

namespace orvan::internal {

void ShardDirectory::onHub(size_t shard, size_t caller, std::function<void(SignalHub&)> task) const {
  if (shard == caller) return task(*hubs[shard]);
  asio::post(*io[shard], [hub = hubs[shard], task = std::move(task)] { task(*hub); });
}

void ShardOutput::onListener(ConnId id, std::function<void(ISignalOutput&)> task) {
  const size_t owner = directory_.ownerOf(id);
  IWsListener* listener = directory_.listeners[owner];
  if (owner == self_) return task(*listener);
  asio::post(*directory_.io[owner], [listener, task = std::move(task)] { task(*listener); });
}

void ShardOutput::sendText(ConnId id, const std::string& text) {
  if (directory_.ownerOf(id) == self_) return directory_.listeners[self_]->sendText(id, text);
  onListener(id, [id, text](ISignalOutput& out) { out.sendText(id, text); });
}

void ShardOutput::sendToMany(const std::vector<ConnId>& ids, const std::string& text) {
  std::map<size_t, std::vector<ConnId>> byOwner;
  for (ConnId id : ids) byOwner[directory_.ownerOf(id)].push_back(id);
  // One copy of the text per other thread, shared by its connections.
  std::shared_ptr<const std::string> shared;
  for (auto& [owner, group] : byOwner) {
    if (owner == self_) {
      directory_.listeners[self_]->sendToMany(group, text);
      continue;
    }
    if (!shared) shared = std::make_shared<const std::string>(text);
    const ConnId first = group.front();
    onListener(first, [group = std::move(group), shared](ISignalOutput& out) {
      out.sendToMany(group, *shared);
    });
  }
}

void ShardOutput::closeConnection(ConnId id, int code, const std::string& reason) {
  onListener(id, [id, code, reason](ISignalOutput& out) { out.closeConnection(id, code, reason); });
}

}  // namespace orvan::internal
