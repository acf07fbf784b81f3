// Counts the heap allocations a program makes while counting is switched on. The program that
// links alloc_counter.cpp replaces malloc, calloc, realloc, the aligned allocators and operator
// new for the whole process (shared libraries included); each call is passed on to the C
// library's allocator and, while counting, counted and its call stack kept (the first few
// allocations of a counting window) so that the caller can be named afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace alloc_counter {

// Starts a counting window (clears the count and the kept stacks) / ends it.
void Start();
void Stop();

// Allocations counted in the last (or current) window.
uint64_t Count();

// Where the kept allocations of the window came from: one text per allocation, the calling
// frames from the allocator outwards as "object!symbol" (the first frame outside the C library,
// the C++ runtime and this counter first), and the object that made the call: "kelvor" (this
// executable, which links the library's core), "libtirpc", or the file name of another object.
struct Site {
    std::string owner;
    std::string frames;
};
std::vector<Site> Sites();

// Prepares what counting needs (the unwinder loads lazily, and allocates when it does).
void WarmUp();

}  // namespace alloc_counter
