#pragma once
// Counts of what the global operator new handed out, which a test program linking
// test_util_alloc_count replaces (forwarding to malloc): of all threads together, and of the
// calling thread alone (what one streaming thread took between two of its packets, while
// other threads allocate as they please).

namespace testutil {

// Since the program started, by all threads.
long Allocations();
// Since the calling thread started.
long ThreadAllocations();

}  // namespace testutil
