// ISystemDialogs: the dialogs that system agents (authentication agents,
// permission and credential prompts) and this program show on this machine,
// and the press of one of their buttons. The rules of what counts as such a
// dialog, how a dialog is found again for a press and who may get the login
// password are here; the backends only walk their accessibility tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/dialogs/dialog_list.h"

namespace kestov {

// One scan. Without an accessibility bus the scan is unavailable and lists
// nothing (the controller sees an empty list, as for a host that may not
// read other programs' windows).
struct DialogScan {
  bool available = true;
  std::string unavailableReason;
  std::vector<DialogEntry> dialogs;
};

// The outcome of a press. `error` is "" on success, else "gone" or "failed";
// the rest is for the log line (never the password).
struct DialogPress {
  std::string error;
  std::string app;
  std::string button;
  bool filled = false;
  int status = 0;
  // Why the password was not given to the dialog's agent, when it was not.
  std::string refusal;
};

class ISystemDialogs {
 public:
  virtual ~ISystemDialogs() = default;
  // Every dialog open now. Called on the dialogs thread only.
  virtual DialogScan scan() = 0;
  // Presses button `index` of dialog `id`, after filling its password field
  // with `password` when that is given and the dialog may get it. Called on
  // the dialogs thread only.
  virtual DialogPress press(const std::string& id, long index, const std::string* password) = 0;
};

// Who shows the dialogs that are listed.
struct DialogAgent {
  bool examined = false;
  // This program: only its dialog windows count, not its ordinary ones.
  bool ownProgram = false;
  // An agent that asks for the user's login password (authentication
  // agents, the keyring's unlock prompt): the only ones it is filled into.
  bool asksLoginPassword = false;
};

// The agent behind a program (the name of its executable): the system
// agents below, this program (`ownProcess`), or one of `extraAgents` (named
// in VEXI_DIALOG_AGENTS: listed and pressed, never filled). A name is only
// what a program calls itself: the login password is asked for only by a
// process that is `trusted`, i.e. runs the system's executable
// (platform/trusted_executable.h) and is its own (no loader variable, no
// tracer, no foreign code: platform/process_integrity.h); one that merely has
// an agent's name is listed, never filled.
DialogAgent ClassifyDialogAgent(std::string_view program, bool ownProcess, bool trusted,
                                const std::vector<std::string>& extraAgents);
// The names in VEXI_DIALOG_AGENTS ("a,b,c"); empty when unset.
std::vector<std::string> ExtraDialogAgentsFromEnvironment();

// What an accessible object is to the walk.
enum class DialogNodeKind { kOther, kWindow, kDialogWindow, kStaticText, kButton, kSecureField };
// Whether a top-level window of `agent` counts as a dialog: every window of a
// system agent, only the dialog windows of this program.
bool DialogWindowCounts(const DialogAgent& agent, DialogNodeKind kind);
// How deep below its window the walk looks.
inline constexpr int kDialogWalkDepth = 7;

// The dialog a press is meant for among those open now (`ids` in walk
// order): the one with exactly `id`; else, unless the password is to be
// filled, the first with the same pid and hash (an identical dialog closed
// and the numbers moved). -1 when none; a malformed id finds none.
int FindDialogForPress(const std::vector<std::string>& ids, const std::string& id, bool filling);

}  // namespace kestov
