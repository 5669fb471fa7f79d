// The session's control messages from a peer, family by family: each reader
// gets the whole input as the text after its prefix.
#include "fuzz_target.h"
#include "session/cursor/cursor_messages.h"
#include "session/dialogs/dialog_list.h"
#include "session/dock/dock_messages.h"
#include "session/files/file_message.h"
#include "session/ime/input_source_list.h"
#include "session/lock/lock_messages.h"
#include "session/protocol/control_message.h"
#include "wire/terminal_text.h"

namespace {

using namespace kestov;

// A name that can only be an entry of the receive folder.
void CheckFileName(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.size() <= kMaxFileNameBytes);
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20);
}

}  // namespace

ORVAN_FUZZ_TARGET(session_messages) {
  const std::string_view text = orvan::fuzz::AsText(data, size);

  // A peer's text never starts a log line or reaches a terminal raw.
  FUZZ_CHECK(orvan::wire::IsPrintableText(LoggableControlMessage(text)));
  FUZZ_CHECK(orvan::wire::IsPrintableText(LoggableUserId(text)));

  CheckFileName(SanitizeFileName(text));
  if (auto offer = ParseFileOffer(text)) CheckFileName(offer->name);
  ParseFileAck(text);

  if (auto cursor = ParseCursorMessage(text); cursor && cursor->image) {
    FUZZ_CHECK(cursor->shapeId && IsWellFormedCursor(*cursor->image));
  }
  if (auto position = ParseCursorPositionMessage(text)) {
    FUZZ_CHECK(position->width >= 1 && position->height >= 1 && position->x < position->width &&
               position->y < position->height);
  }

  if (auto dialogs = ParseDialogList(text)) {
    auto again = ParseDialogList(DialogListJson(*dialogs));
    FUZZ_CHECK(again && again->size() == dialogs->size());
  }
  if (auto action = ParseDialogAct(text)) {
    auto again = ParseDialogAct(DialogActMessage(*action));
    FUZZ_CHECK(again && *again == *action);
  }

  if (auto dock = ParseDockJson(text)) {
    FUZZ_CHECK(dock->size() <= kMaxDockEntries);
    auto again = ParseDockJson(DockJson(*dock));
    FUZZ_CHECK(again && *again == *dock);
  }
  ParseDockGet(text);
  ParseDockOpen(text);

  std::string why;
  if (auto sources = ParseInputSourceList(text, &why)) {
    FUZZ_CHECK(sources->size() <= kMaxInputSources);
    const std::string list = InputSourceListMessage(*sources);
    auto again = ParseInputSourceList(std::string_view(list).substr(kInputSourceListPrefix.size()), &why);
    FUZZ_CHECK(again && again->size() == sources->size());
  }

  // The host lists its system's names, whatever bytes they hold.
  {
    const std::string list = InputSourceListMessage({{"xkb:1:us", std::string(text), true}, {std::string(text), "x", false}});
    auto sources = ParseInputSourceList(std::string_view(list).substr(kInputSourceListPrefix.size()), &why);
    FUZZ_CHECK(sources && !sources->empty() && sources->size() <= 2);
  }

  if (auto name = DecodeHostName(text)) FUZZ_CHECK(name->size() <= kMaxHostNameBytes);
  return 0;
}
