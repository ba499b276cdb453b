#include "support/allocator.h"

#include <malloc.h>

namespace support {

void tune_allocator() {
  // glibc gives threads up to eight arenas per core, and memory freed in one
  // arena serves only the threads using it: every server thread would keep
  // the high-water mark of the largest page it made (gigabytes under many
  // connections). Two shared arenas let one page's memory serve the next
  // (one alone halves the pages served at once). Blocks from 256 KiB on (a
  // page's text, its rows) are mapped by themselves and handed back when
  // freed, instead of the threshold rising with the largest page so far.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace support
