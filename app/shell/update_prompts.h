// The texts of the update prompts: the answer to a check, the progress alert
// of a slow check, the forced-update warning. Pure functions.
#pragma once

#include <string>

#include "shell/alert_presenter.h"

namespace kestov {

// The updater's check codes as the prompts see them.
enum class UpdatePromptCode { kUpToDate = 0, kReady = 1, kRejected = 2, kNetwork = 3, kBusy = 4 };

struct UpdatePromptInput {
  int code = 0;
  std::string runningVersion;
  std::string pendingVersion;
  std::string notes;
  std::string progressText;  // empty when no download runs
  bool sessionActive = false;
};

AlertText UpdateResultAlert(const UpdatePromptInput& in);
AlertText DownloadProgressAlert(const std::string& progressText);
AlertText ForcedUpdateAlert(const std::string& version, const std::string& runningVersion,
                            const std::string& notes);
AlertText InstallFailedAlert();

}  // namespace kestov
