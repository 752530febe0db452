// The runtime's tagged allocator: every block is counted for the
// allocating thread under its allocation site and size; the failure seam
// applies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvrt {

struct alloc_owner;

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

// Counting without a header, for allocators that carve blocks from larger
// ones (the object caches). The calling thread's accounting record, made
// on first use; null without memory.
alloc_owner *alloc_owner_here();
// The entry that counts the blocks of (file, line, size); only on the
// record's own thread.
uint32_t alloc_entry(alloc_owner *o, const char *file, int line, size_t size);
// One block more under the entry, on the record's own thread.
void count_block_in(alloc_owner *o, uint32_t entry);
// One block less, from whichever thread; the record may be gone after it
// when its thread has ended.
void count_block_out(alloc_owner *o, uint32_t entry);

}  // namespace zvrt
