// A machine's keyboard input sources (its layouts), as both ends of the
// "ime:" family see them: listed with the current one marked, selected by
// id, cycled with "next", and a notice when they change.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestov {

struct InputSourceEntry {
  // Stable while the keyboard's layouts stay the same; empty when unknown.
  std::string id;
  // What a person reads; the id when the source has no name.
  std::string name;
  // The source in use now.
  bool cur = false;
  bool operator==(const InputSourceEntry&) const = default;
};

class IInputSources {
 public:
  virtual ~IInputSources() = default;
  // The enabled sources in the system's order, the current one marked; empty
  // when none can be read. Main thread.
  virtual std::vector<InputSourceEntry> list() = 0;
  // Makes the source with this id current; false when there is none such or
  // the system refused. Main thread.
  virtual bool selectSourceId(const std::string& id) = 0;
  // The source after the current one (wrapping); with fewer than two sources
  // nothing; when the current one is not listed, the second. Main thread.
  virtual void selectNext() = 0;
  // Called whenever the current source or the set of sources changed (also
  // for changes this object made). On a thread of the implementation's own:
  // post to the main thread. Set before the first change can matter.
  virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// The id of the current entry (the last one marked), or "" when none is.
std::string CurrentSourceId(const std::vector<InputSourceEntry>& entries);

// selectNext's choice for a list: the id to select, or "" for nothing.
std::string NextSourceId(const std::vector<InputSourceEntry>& entries);

}  // namespace kestov
