#pragma once

namespace velmora::app {

// Sets up the C library's allocator for a long-running service process; call
// once, early in main, before other threads start.
//
// The blocking pool's threads each allocate from an arena of their own.
// SQLite allocates a statement journal for every write statement of a
// transaction and frees it when the statement ends. With glibc's defaults
// that free hands the arena's top back to the kernel (madvise) and the next
// statement faults it in again: per audio charge two system calls, a TLB
// flush across every thread of the process and a handful of page faults.
// Keeping a megabyte of free top per arena ends that churn; larger frees are
// still returned.
void tuneAllocator();

}  // namespace velmora::app
