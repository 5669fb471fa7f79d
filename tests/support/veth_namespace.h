// A named network namespace of the test's own, joined to this one by a veth
// pair on a /24 of its own: the namespace reaches only the pair's outer
// address (no route beyond it), so a process there gets out only through
// what listens on that address. Removed (with the pair) when destroyed.
// Needs root.
#pragma once

#include <functional>
#include <string>

namespace orvan::test {

class VethNamespace {
 public:
  VethNamespace();
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  bool started() const { return started_; }
  const std::string& whyNot() const { return whyNot_; }
  // This side's address of the pair, and the namespace's.
  const std::string& outerAddress() const { return outer_; }
  const std::string& innerAddress() const { return inner_; }
  // The pair's subnet in CIDR form.
  std::string subnet() const;

  // Runs `work` on a thread that has joined the namespace, and waits for it:
  // processes started there live in the namespace. False when the thread
  // could not join it.
  bool inside(const std::function<void()>& work);

 private:
  std::string name_;
  std::string outerLink_;
  std::string prefix_;
  std::string outer_;
  std::string inner_;
  bool started_ = false;
  std::string whyNot_;
};

}  // namespace orvan::test
