// The process's own memory allocator.
#pragma once

namespace zelkaro::platform {

// Bounds how many separate heaps the allocator keeps for threads (glibc makes one per thread
// under contention and keeps them), so memory freed after a burst of work can go back.
void LimitAllocatorArenas(int arenas);

// Hands memory that is allocated by nobody back to the system.
void ReleaseFreeMemory();

}  // namespace zelkaro::platform
