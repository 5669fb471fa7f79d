#include "shell/update_prompts.h"

namespace kestov {
namespace {

constexpr const char* kProgressTail =
    "\n\n下载完成并校验通过后会再提示;在这之前继续用当前版本,不会断开。";

}  // namespace

AlertText UpdateResultAlert(const UpdatePromptInput& in) {
  switch (static_cast<UpdatePromptCode>(in.code)) {
    case UpdatePromptCode::kUpToDate:
      return {"已是最新版本", "当前版本 " + in.runningVersion, {"好"}};
    case UpdatePromptCode::kReady: {
      std::string informative = in.notes.empty() ? std::string() : in.notes + "\n\n";
      informative += in.sessionActive
                         ? "现在有远程会话。立即安装会断开远程连接;选「稍后」则在会话结束后自动安装。"
                         : "安装时会退出并重新打开 LorrumVexi。";
      return {"新版本 " + in.pendingVersion + " 已下载(当前 " + in.runningVersion + ")", informative,
              {in.sessionActive ? "立即安装(断开远程)" : "立即安装", "稍后"}};
    }
    case UpdatePromptCode::kRejected:
      return {"检查更新失败", "更新信息校验没有通过,稍后会自动重试。", {"好"}};
    case UpdatePromptCode::kNetwork:
      return {"检查更新失败", "连不上更新服务器,请检查网络后再试。", {"好"}};
    case UpdatePromptCode::kBusy:
      if (!in.progressText.empty())
        return {"新版本正在下载", in.progressText + kProgressTail, {"好"}};
      return {"正在检查更新", "请稍后再试。", {"好"}};
  }
  return {"", "", {"好"}};
}

AlertText DownloadProgressAlert(const std::string& progressText) {
  return {"发现新版本,正在下载", progressText + kProgressTail, {"好"}};
}

AlertText ForcedUpdateAlert(const std::string& version, const std::string& runningVersion,
                            const std::string& notes) {
  return {"需要更新到 " + version,
          "当前版本 " + runningVersion + " 已不再支持,远程会话结束后会自动安装新版本。\n\n" + notes,
          {"好"}};
}

AlertText InstallFailedAlert() {
  return {"没能开始安装",
          "只有装在「应用程序」里的 LorrumVexi 才能自动安装,详细原因见日志里的 [update]。", {"好"}};
}

}  // namespace kestov
