#include "session/cursor/remote_cursor_reader.h"

namespace kestov {

void RemoteCursorReader::handleCursorMessage(std::string_view rest) {
  const std::optional<CursorMessage> message = ParseCursorMessage(rest);
  if (!message || !view_) return;
  view_->setRemoteCursorHostVisible(message->visible);
  if (!message->shapeId || !message->image) return;
  if (static_cast<int64_t>(*message->shapeId) == lastShapeId_) return;
  view_->setRemoteCursorImage(*message->image);
  lastShapeId_ = *message->shapeId;
}

void RemoteCursorReader::handleCursorPositionMessage(std::string_view rest) {
  const std::optional<CursorPosition> position = ParseCursorPositionMessage(rest);
  if (position && view_) view_->setRemoteCursorPosition(*position);
}

}  // namespace kestov
