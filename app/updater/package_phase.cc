#include "package_phase.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "update_download.h"
#include "format_text.h"
#include "files/user_file.h"
#include "update_files.h"
#include "update_log.h"
#include "update_state.h"
#include "version_text.h"
#include "wire/percent_encoding.h"

namespace kestov {
namespace {

constexpr char kPartSuffix[] = ".part";
constexpr char kUrlSuffix[] = ".url";
constexpr int kAttemptsPerUrl = 3;

bool IsHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// The host of an http(s) URL, for the log lines and failure texts.
std::string UrlHost(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", start + 3);
  std::string authority = url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

// Deletes what is left of other packages' partial downloads.
void RemoveOtherPartials(const std::string& partialFolder, const std::string& sha256) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(partialFolder, error)) {
    const std::string name = entry.path().filename().string();
    const bool partial = name.ends_with(kPartSuffix) || name.ends_with(std::string(kPartSuffix) + kUrlSuffix);
    if (partial && name.rfind(sha256 + kPartSuffix, 0) != 0) std::filesystem::remove(entry.path(), error);
  }
}

// Deletes the folders of other versions in the state folder.
void RemoveOtherVersions(const std::string& stateDir, const std::string& version) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(stateDir, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(error) && IsVersionText(name) && CompareVersion(name, version) != 0) {
      RemoveAll(entry.path().string());
    }
  }
}

// Progress of the running download for other processes; removed when the phase ends.
class ProgressFile {
 public:
  ProgressFile(const std::string& stateDir, const PackageOffer& offer, const std::string& partPath)
      : path_(JoinPath(stateDir, kProgressFileName)) {
    const nlohmann::json progress = {{"version", offer.version}, {"size", offer.size}, {"part", partPath}};
    WriteUserFileAtomically(path_, progress.dump());
  }
  ~ProgressFile() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

CheckResult RecordReady(const VexiUpdateConfig& config, const PackageOffer& offer, const std::string& packagePath,
                        std::string detail) {
  ReadyRecord record{{offer.version, offer.notes, offer.forced, packagePath}, offer.size, offer.sha256};
  UpdateStateFile(config.stateDir).setReady(record);
  RemoveOtherVersions(config.stateDir, offer.version);
  return CheckResult{CheckCode::kReady, std::move(detail), record.info};
}

bool Verified(const std::string& path, const PackageOffer& offer, int64_t* size, std::string* sha256) {
  *size = FileSize(path);
  std::optional<std::string> hash = *size == offer.size ? FileSHA256(path) : std::nullopt;
  *sha256 = hash.value_or("-");
  return *size == offer.size && hash == offer.sha256;
}

}  // namespace

std::string PackageFileName(const PackageOffer& offer) {
  std::string name;
  for (const std::string& url : offer.urls) {
    if (url.empty()) continue;
    std::string path = url.substr(0, url.find_first_of("?#"));
    if (const size_t scheme = path.find("://"); scheme != std::string::npos) {
      const size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    name = orvan::wire::PercentDecode(path.substr(path.rfind('/') + 1), false);
    break;
  }
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return "KestovVexi-" + offer.version + ".tar.gz";
  }
  return name;
}

CheckResult RunPackagePhase(const VexiUpdateConfig& config, const PackageOffer& offer, const std::string& userAgent) {
  const std::string versionFolder = JoinPath(config.stateDir, offer.version);
  const std::string packagePath = JoinPath(versionFolder, PackageFileName(offer));
  int64_t size = 0;
  std::string sha256;
  if (Verified(packagePath, offer, &size, &sha256)) {
    return RecordReady(config, offer, packagePath,
                       offer.version + " 已下载过并校验通过:" + packagePath + (offer.forced ? "(强制更新)" : ""));
  }

  const std::string partialFolder = JoinPath(config.stateDir, kPartialFolderName);
  MakeUserOnlyDirs(partialFolder);
  const std::string partPath = JoinPath(partialFolder, offer.sha256 + kPartSuffix);
  const std::string urlPath = partPath + kUrlSuffix;
  RemoveOtherPartials(partialFolder, offer.sha256);
  const ProgressFile progress(config.stateDir, offer, partPath);

  const std::string previousUrl = ReadUserFile(urlPath).value_or("");
  const int64_t resumable = std::max<int64_t>(FileSize(partPath), 0);
  UpdateLog(FormatText("[update] UPDATE 当前 %s → %s%s,bucket=%d rollout=%lld,开始下载 %lld 字节%s",
                   config.currentVersion.c_str(), offer.version.c_str(), offer.forced ? "(强制)" : "", offer.bucket,
                   static_cast<long long>(offer.rollout), static_cast<long long>(offer.size),
                   !previousUrl.empty() && resumable > 0
                       ? FormatText(",断点续传:已有 %lld 字节", static_cast<long long>(resumable)).c_str()
                       : ""));

  std::vector<std::string> failures;
  bool verificationFailed = false;
  for (const std::string& url : offer.urls) {
    if (!IsHttpUrl(url)) continue;
    const std::string host = UrlHost(url);
    if (ReadUserFile(urlPath).value_or("") != url) {
      ::unlink(partPath.c_str());
      WriteUserFileAtomically(urlPath, url);
    }
    DownloadOutcome outcome = DownloadOutcome::kRetry;
    for (int attempt = 1; attempt <= kAttemptsPerUrl && outcome == DownloadOutcome::kRetry; ++attempt) {
      VexiUpdateDownload download(config.tuning, config.caFile);
      outcome = download.fetch(url, partPath, offer.size, userAgent);
      if (outcome == DownloadOutcome::kComplete) break;
      const std::string reason = download.reason().empty() ? "?" : download.reason();
      UpdateLog(FormatText("[update] 下载 %s 第 %d 次失败:%s(已有 %lld 字节)", host.c_str(), attempt,
                       download.reason().c_str(), static_cast<long long>(std::max<int64_t>(FileSize(partPath), 0))));
      failures.push_back(host + ": " + reason);
    }
    if (outcome != DownloadOutcome::kComplete) continue;

    if (Verified(partPath, offer, &size, &sha256)) {
      ::unlink(urlPath.c_str());
      RemoveAll(versionFolder);
      std::error_code error;
      if (MakeUserOnlyDirs(versionFolder)) std::filesystem::rename(partPath, packagePath, error);
      else error = std::make_error_code(std::errc::permission_denied);
      if (error) {
        ::unlink(partPath.c_str());
        return CheckResult{CheckCode::kNetwork, "移入正式目录失败:" + error.message(), std::nullopt};
      }
      return RecordReady(config, offer, packagePath,
                         FormatText("已下载并校验通过:%s(%lld 字节,sha256=%s)%s", packagePath.c_str(),
                                static_cast<long long>(size), sha256.c_str(), offer.forced ? " 强制更新" : ""));
    }
    failures.push_back(FormatText("%s: 校验不通过(大小 %lld/%lld,sha256 %s)", host.c_str(), static_cast<long long>(size),
                              static_cast<long long>(offer.size), sha256.c_str()));
    ::unlink(partPath.c_str());
    ::unlink(urlPath.c_str());
    verificationFailed = true;
  }

  std::string joined;
  for (const std::string& failure : failures) joined += (joined.empty() ? "" : ";") + failure;
  std::string detail = "所有下载地址都失败或校验不通过(" + joined + ")";
  if (const int64_t left = FileSize(partPath); left >= 1) {
    detail += FormatText(",已下 %lld/%lld 字节留着下次接着下", static_cast<long long>(left),
                     static_cast<long long>(offer.size));
  }
  return CheckResult{verificationFailed ? CheckCode::kReject : CheckCode::kNetwork, std::move(detail), std::nullopt};
}

}  // namespace kestov
