#include "ffmpeg_cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvan::bench {
namespace {

constexpr char kRtimeKey[] = "rtime=";
constexpr size_t kErrorTail = 600;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

bool FfmpegCliAvailable() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvan-bench-" + std::to_string(getpid()) +
         "-" + name;
}

double RunFfmpegTimed(const std::string& arguments, const std::string& stdinPath, std::string* errorText) {
  const std::string log = TempPath("ffmpeg.log");
  std::string command = "ffmpeg -hide_banner -nostdin -benchmark " + arguments;
  if (!stdinPath.empty()) {
    // -nostdin only stops interactive keys; the pipe: input still reads fd 0.
    command = "ffmpeg -hide_banner -benchmark " + arguments + " < '" + stdinPath + "'";
  }
  command += " > /dev/null 2> '" + log + "'";
  const int status = std::system(command.c_str());
  const std::string messages = ReadFile(log);
  std::remove(log.c_str());
  const size_t at = messages.rfind(kRtimeKey);
  if (status != 0 || at == std::string::npos) {
    if (errorText != nullptr) {
      *errorText = messages.size() > kErrorTail ? messages.substr(messages.size() - kErrorTail) : messages;
    }
    return -1.0;
  }
  return std::strtod(messages.c_str() + at + sizeof(kRtimeKey) - 1, nullptr);
}

std::vector<uint8_t> DecodeToI420(const std::string& encodedPath, int width, int height) {
  const std::string raw = TempPath("decoded.yuv");
  const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + encodedPath +
                              "' -f rawvideo -pix_fmt yuv420p -s " + std::to_string(width) + "x" +
                              std::to_string(height) + " '" + raw + "'";
  std::vector<uint8_t> bytes;
  if (std::system(command.c_str()) == 0) {
    const std::string text = ReadFile(raw);
    bytes.assign(text.begin(), text.end());
  }
  std::remove(raw.c_str());
  return bytes;
}

}  // namespace orvan::bench
