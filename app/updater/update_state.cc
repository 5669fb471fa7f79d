#include "update_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "files/user_file.h"
#include "update_files.h"
#include "wire/json_limits.h"

namespace kestov {

UpdateStateFile::UpdateStateFile(std::string stateDir) : path_(JoinPath(stateDir, kStateFileName)) {}

nlohmann::json UpdateStateFile::read() const {
  const std::optional<std::string> text = ReadUserFile(path_);
  if (!text) return nlohmann::json::object();
  nlohmann::json state = orvan::wire::ParseJsonBounded(*text);
  return state.is_object() ? state : nlohmann::json::object();
}

bool UpdateStateFile::write(const nlohmann::json& state) const { return WriteUserFileAtomically(path_, state.dump(2)); }

std::optional<ReadyRecord> UpdateStateFile::ready() const {
  const nlohmann::json state = read();
  const auto it = state.find("ready");
  if (it == state.end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& ready = *it;
  const auto path = ready.find("path");
  const auto version = ready.find("version");
  if (path == ready.end() || !path->is_string() || version == ready.end() || !version->is_string()) {
    return std::nullopt;
  }
  ReadyRecord record;
  record.info.packagePath = path->get<std::string>();
  record.info.version = version->get<std::string>();
  if (const auto notes = ready.find("notes"); notes != ready.end() && notes->is_string()) {
    record.info.notes = notes->get<std::string>();
  }
  if (const auto forced = ready.find("forced"); forced != ready.end()) {
    record.info.forced = forced->is_boolean() ? forced->get<bool>() : (forced->is_number() && forced->get<double>());
  }
  if (const auto size = ready.find("size"); size != ready.end() && size->is_number_integer()) {
    record.size = size->get<int64_t>();
  }
  if (const auto sha = ready.find("sha256"); sha != ready.end() && sha->is_string()) {
    record.sha256 = sha->get<std::string>();
  }
  return record;
}

bool UpdateStateFile::setReady(const ReadyRecord& record) const {
  nlohmann::json state = read();
  state["ready"] = {{"version", record.info.version}, {"notes", record.info.notes},
                    {"forced", record.info.forced},   {"path", record.info.packagePath},
                    {"size", record.size},            {"sha256", record.sha256}};
  return write(state);
}

bool UpdateStateFile::clearReady() const {
  nlohmann::json state = read();
  state.erase("ready");
  return write(state);
}

UpdateLock::UpdateLock(const std::string& stateDir) {
  if (!MakeUserOnlyDirs(stateDir)) return;
  fd_ = ::open(JoinPath(stateDir, kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UpdateLock::~UpdateLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool UpdateLock::HeldElsewhere(const std::string& stateDir) {
  const int fd = ::open(JoinPath(stateDir, kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return !free;
}

}  // namespace kestov
