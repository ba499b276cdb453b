#pragma once
// How the server process's heap is set up. The program and the benchmarks
// that measure its pages call it first thing in main, so that what they
// measure is what the shop gets.

namespace support {

// Sets glibc's malloc up for a server that makes large pages on several
// threads: few shared arenas, large blocks mapped by themselves. Call before
// any thread starts.
void tune_allocator();

}  // namespace support
