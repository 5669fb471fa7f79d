// printf-style formatting into a std::string, for the updater's fixed log and
// detail texts.
#pragma once

#include <cstdio>
#include <string>

namespace kestov {

template <class... Values>
std::string FormatText(const char* format, Values... values) {
  const int size = std::snprintf(nullptr, 0, format, values...);
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, values...);
  text.pop_back();
  return text;
}

}  // namespace kestov
