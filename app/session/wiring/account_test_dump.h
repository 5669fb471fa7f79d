// "account dump" (test hooks): where the home view's account button is, and
// what the login sheet and any open alert show (texts, states and screen
// rectangles of their controls), as JSON, for tests that click them as a
// person would and check what they show.
//
// Threads: main thread only.
#pragma once

#include <nlohmann/json.hpp>

namespace kestov {

class VexiHomeView;

nlohmann::json AccountTestDump(const VexiHomeView* home);

}  // namespace kestov
