// What the account client hands back: one result record per operation (no
// exceptions; a failure carries an error key that errorText() turns into the
// message a person reads) and the device records of a listing, whether they
// came from the HTTP API or the live channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestov {

struct VexiAccountDevice {
  std::string deviceId;  // never empty in a parsed record
  std::string name;
  std::string platform;
  bool mine = false;
  bool online = false;
  bool controlled = false;  // only ever true while online
  int64_t previewAt = 0;    // cover version; 0 without a cover
};

struct VexiAccountResult {
  bool ok = false;
  // HTTP status of the last answer; 0 when none arrived. Local short-cuts use
  // 400 (bad device id), 401 (no session) and 200 (served from memory).
  int64_t status = 0;
  // The server's error key, "network", "unexpected" or a local key.
  std::string code;
  // A ticket, device code, token, pair key, base64 JPEG or request id.
  std::string value;
  std::vector<VexiAccountDevice> devices;

  static VexiAccountResult Failure(int64_t status, std::string code);
  static VexiAccountResult Success(int64_t status, std::string value = {});

  // The message for `code`; a key without its own message still shows, with
  // the status ("请求失败(503 vexi_new_key)").
  std::string errorText() const;
};

// The records under "devices" of `object`, in order; entries that are not
// objects or lack a non-empty string "deviceId" are left out.
std::vector<VexiAccountDevice> ParseDevices(const nlohmann::json& object);

}  // namespace kestov
