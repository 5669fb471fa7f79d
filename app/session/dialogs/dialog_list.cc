#include "session/dialogs/dialog_list.h"

#include <array>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5u;
constexpr uint32_t kFnvPrime = 16777619u;
// Longest dialog text shown in a menu title, in UTF-16 units as the window
// system counts characters.
constexpr size_t kMenuTextUnits = 36;
constexpr std::array<std::string_view, 7> kRefusingButtons = {
    "取消", "不允许", "拒绝", "Cancel", "Don\u2019t Allow", "Don't Allow", "Deny"};

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// The leading `units` UTF-16 units of UTF-8 `text` (never half a character),
// and whether anything was left out.
std::string CutUtf16(const std::string& text, size_t units, bool* cut) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t bytes = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    const size_t width = bytes == 4 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    i += bytes;
  }
  *cut = i < text.size();
  return text.substr(0, std::min(i, text.size()));
}

std::string StringOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t hash = kFnvOffsetBasis;
  for (char c : bytes) {
    if (c == '\0') break;
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string JoinDialogTexts(const std::vector<std::string>& texts) { return Join(texts, " "); }

std::string DialogPidHash(int pid, const std::string& joinedText, const std::vector<std::string>& buttons) {
  char formatted[32];
  std::snprintf(formatted, sizeof formatted, "%d-%08x", pid, Fnv1a32(joinedText + Join(buttons, "|")));
  return formatted;
}

std::string DialogIdCounter::next(const std::string& pidHash) {
  for (auto& [key, count] : seen_) {
    if (key == pidHash) return pidHash + "-" + std::to_string(++count);
  }
  seen_.emplace_back(pidHash, 0);
  return pidHash + "-0";
}

bool IsWellFormedDialogId(std::string_view id) {
  const size_t first = id.find('-');
  const size_t last = id.rfind('-');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view pid = id.substr(0, first);
  const std::string_view hash = id.substr(first + 1, last - first - 1);
  const std::string_view count = id.substr(last + 1);
  auto digits = [](std::string_view s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (!digits(pid, 10) || !digits(count, 10) || hash.size() != 8) return false;
  for (char c : hash)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string DialogIdPrefix(std::string_view id) {
  const size_t last = id.rfind('-');
  return last == std::string_view::npos ? std::string() : std::string(id.substr(0, last + 1));
}

std::string DialogListJson(const std::vector<DialogEntry>& dialogs) {
  nlohmann::json list = nlohmann::json::array();
  for (const DialogEntry& d : dialogs) {
    list.push_back({{"id", d.id}, {"app", d.app}, {"text", d.text}, {"buttons", d.buttons}, {"password", d.password}});
  }
  // Texts come from other programs: invalid UTF-8 is replaced, never thrown.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DialogListMessage(const std::vector<DialogEntry>& dialogs) {
  return std::string(kDialogListPrefix) + DialogListJson(dialogs);
}

std::optional<std::vector<DialogEntry>> ParseDialogList(std::string_view json) {
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<DialogEntry> dialogs;
  for (const nlohmann::json& item : parsed) {
    if (!item.is_object()) continue;
    DialogEntry entry;
    entry.id = StringOf(item, "id");
    entry.app = StringOf(item, "app");
    entry.text = StringOf(item, "text");
    if (const auto buttons = item.find("buttons"); buttons != item.end() && buttons->is_array()) {
      for (const nlohmann::json& b : *buttons) entry.buttons.push_back(b.is_string() ? b.get<std::string>() : "");
    }
    if (const auto password = item.find("password"); password != item.end() && password->is_boolean()) {
      entry.password = password->get<bool>();
    }
    dialogs.push_back(std::move(entry));
  }
  return dialogs;
}

std::string DialogActMessage(const DialogAction& action) {
  return std::string(kDialogActPrefix) + action.id + "," + std::to_string(action.index) + "," +
         (action.fill ? "1" : "0");
}

std::optional<DialogAction> ParseDialogAct(std::string_view text) {
  if (!StartsWith(text, kDialogActPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kDialogActPrefix.size());
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = rest.find(',', start);
    fields.push_back(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  DialogAction action;
  action.id = std::string(fields[0]);
  // The integer at the start of the field, as the window system reads it; a
  // value beyond long's range is no button.
  const std::string index(fields[1]);
  errno = 0;
  const long value = std::strtol(index.c_str(), nullptr, 10);
  action.index = errno == ERANGE ? -1 : value;
  action.fill = fields[2] == "1";
  return action;
}

bool IsRefusingButton(std::string_view title) {
  for (std::string_view refusing : kRefusingButtons)
    if (title == refusing) return true;
  return false;
}

bool DialogButtonFills(const DialogEntry& dialog, const std::string& button) {
  return dialog.password && !IsRefusingButton(button);
}

std::string PeerDialogMenuTitle(const DialogEntry& dialog) {
  if (dialog.text.empty()) return "对方弹窗:" + dialog.app;
  bool cut = false;
  const std::string shown = CutUtf16(dialog.text, kMenuTextUnits, &cut);
  return "对方弹窗:" + shown + (cut ? "…" : "");
}

std::string PeerDialogButtonTitle(const DialogEntry& dialog, const std::string& button) {
  return DialogButtonFills(dialog, button) ? button + "(自动填对方开机密码)" : button;
}

std::string DialogErrorText(std::string_view reason) {
  if (reason == kDialogNoPassword)
    return "对方没有设置开机密码:要在对方电脑首页的「锁屏解锁」里填一次,才能替它填授权框。也可以先点「取消」。";
  if (reason == kDialogGone) return "这个弹窗已经没了(可能被关掉了,或换成了另一个)。";
  return "没能按下这个按钮。";
}

}  // namespace kestov
