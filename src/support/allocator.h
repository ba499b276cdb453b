#pragma once
// How the server process's heap is set up. The program and the benchmarks
// that measure its pages call it first thing in main, so that what they
// measure is what the shop gets.

namespace support {

// Sets the allocator up for a server that makes large pages on several
// threads: few shared arenas, free memory given back soon. Call before any
// thread starts.
void tune_allocator();

// Gives the memory the allocator holds free back to the system at once, for
// when a burst of requests is over.
void release_free_memory();

// Hands what the calling thread keeps cached of freed memory back to the
// shared heap (jemalloc's thread cache; nothing elsewhere), for a thread
// that has just freed a large page's many small pieces and may now sit
// idle: under hundreds of connections those caches would add up.
void flush_thread_cache();

// The most memory the calling thread held from the allocator at once since
// reset_thread_peak() (jemalloc only; 0 elsewhere), for measuring what a
// page costs while it is made.
void reset_thread_peak();
unsigned long long thread_peak_bytes();

}  // namespace support
