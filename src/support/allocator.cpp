#include "support/allocator.h"

#include <cstddef>
#include <cstdint>

#if NORVELKA_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#if NORVELKA_JEMALLOC
// jemalloc reads this (declared in its header) when it starts, before main.
// Its thread caches spare the server's threads the arena locks on most
// allocations (a page is made of a great many small strings), which is where
// glibc's malloc spent its time. By default it gives every thread one of four
// arenas per core, and memory freed in one arena serves only the threads
// using it: under 200 connections the server would keep well over a
// gigabyte. Two shared arenas let one page's memory serve the next. A
// background thread hands pages left free for a second back to the system
// (at once, not first marked as lazily reclaimable, which still counts as
// resident), also when no request follows.
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

namespace support {

void tune_allocator() {
#if !NORVELKA_JEMALLOC
  // glibc gives threads up to eight arenas per core, and memory freed in one
  // arena serves only the threads using it: every server thread would keep
  // the high-water mark of the largest page it made (gigabytes under many
  // connections). Two shared arenas let one page's memory serve the next
  // (one alone halves the pages served at once). Blocks from 256 KiB on (a
  // page's text, its rows) are mapped by themselves and handed back when
  // freed, instead of the threshold rising with the largest page so far.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void release_free_memory() {
#if NORVELKA_JEMALLOC
  static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below means all arenas");
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#else
  malloc_trim(0);
#endif
}

void flush_thread_cache() {
#if NORVELKA_JEMALLOC
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
#endif
}

void reset_thread_peak() {
#if NORVELKA_JEMALLOC
  mallctl("thread.peak.reset", nullptr, nullptr, nullptr, 0);
#endif
}

unsigned long long thread_peak_bytes() {
#if NORVELKA_JEMALLOC
  std::uint64_t peak = 0;
  size_t size = sizeof peak;
  if (mallctl("thread.peak.read", &peak, &size, nullptr, 0) == 0) return peak;
#endif
  return 0;
}

}  // namespace support
