#include "session/host/host_display_responder.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr std::string_view kEncoderSet = "cfg:enc=";
constexpr std::string_view kEncoderGet = "cfg:get";
constexpr std::string_view kScreenList = "scr:list";
constexpr std::string_view kScreenSet = "scr:set=";

// Whole decimal integers separated by commas; nothing when any part is not one.
std::optional<std::vector<int>> IntegerList(std::string_view text) {
  std::vector<int> values;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    int value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    values.push_back(value);
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// A display name inside the list: its separators become spaces.
std::string ListSafe(std::string name) {
  for (char& c : name) {
    if (c == ';' || c == ',' || c == '|' || c == '=') c = ' ';
  }
  return name;
}

std::string SizeText(const HostEncoderSettings& s) {
  return s.width == 0 && s.height == 0 ? "原生分辨率" : std::to_string(s.width) + "x" + std::to_string(s.height);
}

}  // namespace

void HostDisplayResponder::send(const std::string& text) const {
  if (backend_.send) backend_.send(text);
}

void HostDisplayResponder::status(const std::string& text) const {
  if (backend_.status) backend_.status(text);
}

std::string HostDisplayResponder::buildEncoderReply() const {
  return "cfg:cur=" + std::to_string(settings_.width) + "," + std::to_string(settings_.height) + "," +
         std::to_string(settings_.fps) + "," + std::to_string(settings_.kbps);
}

std::string HostDisplayResponder::buildScreenListReply() const {
  const std::vector<orvan::OrvanScreenInfoObjc> screens =
      backend_.screens ? backend_.screens() : std::vector<orvan::OrvanScreenInfoObjc>{};
  std::string list;
  for (const auto& screen : screens) {
    if (!list.empty()) list += ";";
    list += std::to_string(screen.screenId) + "," + std::to_string(screen.width) + "," +
            std::to_string(screen.height) + "," + (screen.isPrimary ? "1" : "0") + "," + ListSafe(screen.name);
  }
  uint32_t current = backend_.currentScreenId ? backend_.currentScreenId() : 0;
  if (current == 0) {
    for (const auto& screen : screens) {
      if (screen.isPrimary) {
        current = screen.screenId;
        break;
      }
    }
  }
  if (current == 0 && !screens.empty()) current = screens.front().screenId;
  return "scr:list=" + list + "|cur=" + std::to_string(current);
}

void HostDisplayResponder::handleEncoderMessage(const std::string& text) {
  if (text == kEncoderGet) return send(buildEncoderReply());
  if (!StartsWith(text, kEncoderSet)) return;
  const auto values = IntegerList(std::string_view(text).substr(kEncoderSet.size()));
  const bool valid = values && values->size() == 4 && (*values)[2] > 0 && (*values)[3] > 0 && (*values)[0] >= 0 &&
                     (*values)[1] >= 0 && (((*values)[0] == 0) == ((*values)[1] == 0));
  if (!valid) return send("cfg:err=参数非法");
  const HostEncoderSettings wanted{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
  if (!backend_.applyEncoder || !backend_.applyEncoder(wanted)) return send("cfg:err=设置失败");
  settings_ = wanted;
  send(buildEncoderReply());
  status("编码档已改为 " + SizeText(settings_) + "@" + std::to_string(settings_.fps) + "fps / " +
         std::to_string(settings_.kbps) + "kbps");
}

void HostDisplayResponder::handleScreenMessage(const std::string& text) {
  if (text == kScreenList) return send(buildScreenListReply());
  if (!StartsWith(text, kScreenSet)) return;
  const long id = std::strtol(text.c_str() + kScreenSet.size(), nullptr, 10);
  if (id <= 0 || id > static_cast<long>(UINT32_MAX) || !backend_.switchToScreen ||
      !backend_.switchToScreen(static_cast<uint32_t>(id))) {
    return send("scr:err=切屏失败");
  }
  send("scr:cur=" + std::to_string(id));
  status("已切到屏幕 " + std::to_string(id));
}

}  // namespace kestov
