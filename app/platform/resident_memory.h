// What a long-running process keeps resident: malloc's arenas, transparent
// huge pages, and the pages of code that only its start-up touched.
#pragma once

#include <cstddef>

namespace kestov {

// For the host, before its threads start: a few malloc arenas shared by all
// threads instead of one per busy thread, and no transparent huge pages
// (a buffer madvised for them, such as an encoder's frame, would otherwise
// round up to 2 MiB of resident memory however little of it is used).
void LimitResidentMemory();

struct CodePageTrim {
  size_t mappings = 0;    // mappings whose pages were given back
  size_t releasedKiB = 0; // resident before the trim
};

// Gives back the resident pages of the read-only segments of the executable
// and its loaded libraries (their code and constants) whose mappings hold no
// page of their own: a page used again comes back from the page cache on its
// next access, at the cost of a minor fault. Mappings with a written (copied)
// page, writable or shared ones, and file mappings that are not a loaded
// object (fonts, caches: another thread may unmap them at any time) are left
// alone. Any thread.
CodePageTrim TrimCodePages();

}  // namespace kestov
