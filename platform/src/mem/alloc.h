// The runtime's tagged allocator: every block is counted for the
// allocating thread under its allocation site and size; the failure seam
// applies.
#pragma once

#include <cstddef>

namespace zvrt {

// Decides whether the next allocation of the calling thread fails (the
// failure seam); consumes one step of a pending "fail the n-th".
bool alloc_should_fail();
// A block of size bytes tagged with file:line; zero-filled when zero is
// set; null on failure (real or injected).
void *alloc(size_t size, const char *file, int line, bool zero);
// Resizes a block of alloc (null = new block); null on failure, the old
// block then stays valid.
void *realloc_block(void *block, size_t size, const char *file, int line);
// Frees a block of alloc; null is allowed. Returns false (and frees
// nothing) when the pointer is not a live block of the runtime.
bool release(void *block, const char *file, int line);

}  // namespace zvrt
