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

// Gives back the resident pages of the read-only private file mappings (the
// code and constants of the executable and its libraries, mapped fonts and
// caches) that hold no page of their own: a page used again comes back from
// the page cache on its next access, at the cost of a minor fault. Mappings
// with a written (copied) page, writable or shared ones are left alone.
// Any thread; best called when nothing loads or unloads libraries.
CodePageTrim TrimCodePages();

}  // namespace kestov
