// Text from outside (log records, peer names, command-line values) made safe
// to print on an operator's terminal: control bytes become visible escapes.
#pragma once

#include <string>
#include <string_view>

namespace orvan::wire {

enum class LineBreaks {
  kKeep,    // '\n' and '\t' pass as they are (multi-line records)
  kEscape,  // every control byte is escaped (one-line messages)
};

// Printable ASCII and well-formed UTF-8 pass unchanged. C0 control bytes, DEL,
// the C1 controls (U+0080..U+009F, which some terminals obey as escape
// sequences) and bytes that are not well-formed UTF-8 are written as \xNN,
// one escape per byte. A backslash is not doubled: the form is for reading;
// the exact bytes need the raw text.
std::string EscapeControlBytes(std::string_view text, LineBreaks lineBreaks);

// True when EscapeControlBytes(text, LineBreaks::kEscape) would leave `text`
// as it is: printable ASCII and well-formed UTF-8 without control characters.
bool IsPrintableText(std::string_view text);

}  // namespace orvan::wire
