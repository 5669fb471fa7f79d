#include "session/dialogs/system_dialogs.h"

#include <array>
#include <cstdlib>

namespace kestov {
namespace {

constexpr const char* kExtraAgentsEnv = "VEXI_DIALOG_AGENTS";

// The programs that draw system prompts on a Linux desktop, as their
// executables are named. Authentication agents and the keyring's prompter
// ask for the login password; the others (credential prompts of other
// secrets, permission portals, notification daemons) are listed but never
// get it.
constexpr std::array<std::string_view, 8> kLoginPasswordAgents = {
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1",
    "lxpolkit",
    "lxqt-policykit-agent",
    "xfce-polkit",
    "mate-polkit",
    "gcr-prompter",
};
constexpr std::array<std::string_view, 14> kOtherAgents = {
    "ssh-askpass",           "ksshaskpass",          "pinentry-gtk-2",          "pinentry-gnome3",
    "pinentry-qt",           "xdg-desktop-portal-gtk", "xdg-desktop-portal-kde", "xdg-desktop-portal-gnome",
    "nm-applet",             "notification-daemon",  "mate-notification-daemon", "xfce4-notifyd",
    "kwalletd5",             "kwalletd6",
};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view entry : list)
    if (entry == name) return true;
  return false;
}

}  // namespace

DialogAgent ClassifyDialogAgent(std::string_view program, bool ownProcess, bool trusted,
                                const std::vector<std::string>& extraAgents) {
  DialogAgent agent;
  if (ownProcess) {
    agent.examined = true;
    agent.ownProgram = true;
    return agent;
  }
  if (program.empty()) return agent;
  bool extra = false;
  for (const std::string& name : extraAgents) extra = extra || name == program;
  const bool loginAgent = Listed(kLoginPasswordAgents, program);
  agent.examined = extra || loginAgent || Listed(kOtherAgents, program);
  agent.asksLoginPassword = loginAgent && trusted;
  return agent;
}

std::vector<std::string> ExtraDialogAgentsFromEnvironment() {
  std::vector<std::string> names;
  const char* value = std::getenv(kExtraAgentsEnv);
  if (!value) return names;
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return names;
}

bool DialogWindowCounts(const DialogAgent& agent, DialogNodeKind kind) {
  if (!agent.examined) return false;
  if (agent.ownProgram) return kind == DialogNodeKind::kDialogWindow;
  return kind == DialogNodeKind::kWindow || kind == DialogNodeKind::kDialogWindow;
}

int FindDialogForPress(const std::vector<std::string>& ids, const std::string& id, bool filling) {
  if (!IsWellFormedDialogId(id)) return -1;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return static_cast<int>(i);
  // The login password goes only where the controller pointed.
  if (filling) return -1;
  const std::string prefix = DialogIdPrefix(id);
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace kestov
