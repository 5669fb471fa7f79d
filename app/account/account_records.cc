#include "account/account_records.h"

#include <map>

#include <nlohmann/json.hpp>

namespace kestov {
namespace {

const std::map<std::string, std::string>& ErrorTexts() {
  static const std::map<std::string, std::string> texts = {
      {"vexi_account_disabled", "这个账号已被停用"},
      {"vexi_bad_credentials", "邮箱或密码不对"},
      {"vexi_busy", "服务器繁忙,请稍后再试"},
      {"vexi_code_invalid", "验证码不对或已过期,请重新获取"},
      {"vexi_code_too_frequent", "验证码发得太频繁,请 1 分钟后再试"},
      {"vexi_device_limit", "设备数量已达上限(100 台)"},
      {"vexi_email_taken", "这个邮箱已经注册过了,请直接登录"},
      {"vexi_invalid_device", "设备 ID 只能包含字母和数字"},
      {"vexi_invalid_email", "邮箱格式不对"},
      {"vexi_invalid_user", "用户 ID 只能包含字母和数字"},
      {"vexi_login_locked", "密码错误次数太多,请 15 分钟后再试"},
      {"vexi_mail_failed", "验证码邮件发送失败,请稍后再试"},
      {"vexi_mail_not_configured", "服务器还没有配置发信,暂时发不了验证码"},
      {"vexi_no_preview", "这台设备还没有封面"},
      {"vexi_not_found", "服务器没有开启账号功能"},
      {"vexi_not_my_device", "只能接管登录了同一个账号的设备"},
      {"vexi_session_invalid", "登录已失效,请重新登录"},
      {"vexi_ticket_invalid", "验证已超时,请重新获取验证码"},
      {"vexi_token_invalid", "登录已失效,请重新登录"},
      {"vexi_too_many_requests", "操作太频繁,请稍后再试"},
      {"vexi_unknown_vhost", "这个客户端没有开通账号功能"},
      {"vexi_upstream_unavailable", "账号服务暂时不可用,请稍后再试"},
      {"vexi_weak_password", "密码长度要在 8 到 128 位之间"},
      {"network", "连不上服务器,请检查网络"},
  };
  return texts;
}

// Booleans arrive as true/false or as numbers (non-zero is true).
bool Flag(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0;
  return false;
}

std::string Text(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Stamp(const nlohmann::json& entry) {
  auto it = entry.find("previewAt");
  if (it == entry.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Out of range would be undefined; such a stamp names no cover.
    return value > -9.2e18 && value < 9.2e18 ? static_cast<int64_t>(value) : 0;
  }
  return 0;
}

}  // namespace

VexiAccountResult VexiAccountResult::Failure(int64_t status, std::string code) {
  VexiAccountResult result;
  result.status = status;
  result.code = std::move(code);
  return result;
}

VexiAccountResult VexiAccountResult::Success(int64_t status, std::string value) {
  VexiAccountResult result;
  result.ok = true;
  result.status = status;
  result.value = std::move(value);
  return result;
}

std::string VexiAccountResult::errorText() const {
  if (!code.empty()) {
    const auto& texts = ErrorTexts();
    if (auto it = texts.find(code); it != texts.end()) return it->second;
  }
  return "请求失败(" + std::to_string(status) + " " + code + ")";
}

std::vector<VexiAccountDevice> ParseDevices(const nlohmann::json& object) {
  std::vector<VexiAccountDevice> devices;
  if (!object.is_object()) return devices;
  auto list = object.find("devices");
  if (list == object.end() || !list->is_array()) return devices;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    VexiAccountDevice device;
    device.deviceId = Text(entry, "deviceId");
    if (device.deviceId.empty()) continue;
    device.name = Text(entry, "name");
    device.platform = Text(entry, "platform");
    device.mine = Flag(entry, "mine");
    device.online = Flag(entry, "online");
    device.controlled = device.online && Flag(entry, "controlled");
    device.previewAt = Stamp(entry);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace kestov
