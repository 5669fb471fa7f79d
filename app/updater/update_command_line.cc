#include "update_command_line.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "format_text.h"
#include "rollout_bucket.h"
#include "update_check.h"
#include "version_text.h"

namespace kestov {
namespace {

constexpr char kSelfTestOption[] = "--selftest";
constexpr char kCommandLineDeviceId[] = "cli-device";
constexpr char kCommandLineStateFolder[] = "kestovvexi-update-cli";

constexpr int kExitReady = 0;
constexpr int kExitOther = 1;
constexpr int kExitNoop = 10;
constexpr int kExitReject = 20;
constexpr int kExitNetwork = 30;

struct BucketRow {
  const char* text;
  int expected;
};
constexpr BucketRow kBucketRows[] = {
    {"", 61},
    {"a", 20},
    {"test-device", 10},
    {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", 52},
    {"设备-001", 45},
    {"mac-00:1A:2B:3C:4D:5E", 45},
};

struct VersionRow {
  const char* a;
  const char* b;
  int expected;
};
constexpr VersionRow kVersionRows[] = {
    {"1.0.1", "1.0.0", 1}, {"1.10.0", "1.9.9", 1}, {"2.0.0", "1.99.99", 1},
    {"1.0.0", "1.0.0", 0}, {"1.0.0", "1.0.1", 0},  {"1.9.0", "1.10.0", 0},
};

std::string TemporaryFolder() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : folder.string();
}

int ExitStatus(CheckCode code) {
  switch (code) {
    case CheckCode::kReady:
      return kExitReady;
    case CheckCode::kNoop:
    case CheckCode::kBusy:
      return kExitNoop;
    case CheckCode::kReject:
      return kExitReject;
    case CheckCode::kNetwork:
      return kExitNetwork;
  }
  return kExitOther;
}

}  // namespace

int RunUpdateSelfTest(std::ostream& out) {
  bool allPass = true;
  for (const BucketRow& row : kBucketRows) {
    const int bucket = RolloutBucket(row.text);
    allPass = allPass && bucket == row.expected;
    out << FormatText("%s bucket(\"%s\") = %d (期望 %d)\n", bucket == row.expected ? "PASS" : "FAIL", row.text, bucket,
                      row.expected);
  }
  for (const VersionRow& row : kVersionRows) {
    const int update = CompareVersion(row.a, row.b) == 1 ? 1 : 0;
    allPass = allPass && update == row.expected;
    out << FormatText("%s %s vs %s 更新=%d (期望 %d)\n", update == row.expected ? "PASS" : "FAIL", row.a, row.b,
                      update, row.expected);
  }
  out.flush();
  return allPass ? kExitReady : kExitOther;
}

int runUpdateCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  VexiUpdateConfig config = LoadConfig();
  config.deviceId = kCommandLineDeviceId;
  config.stateDir = TemporaryFolder() + "/" + kCommandLineStateFolder;

  const std::map<std::string, std::string*> options = {
      {"--manifest", &config.manifest},   {"--channel", &config.channel},     {"--current", &config.currentVersion},
      {"--platform", &config.platform},   {"--device-id", &config.deviceId},  {"--state-dir", &config.stateDir},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) continue;  // an option in last position has no value
    if (args[i] == "--last-seen") {
      config.lastSeenOverride = args[++i];
    } else if (const auto option = options.find(args[i]); option != options.end()) {
      *option->second = args[++i];
    }
  }
  if (std::find(args.begin(), args.end(), kSelfTestOption) != args.end()) return RunUpdateSelfTest(out);

  const CheckResult result = RunCheck(config);
  const int status = ExitStatus(result.code);
  out << (status == kExitOther ? "?" : CheckCodeName(result.code)) << ' ' << result.detail << '\n';
  out.flush();
  return status;
}

}  // namespace kestov
