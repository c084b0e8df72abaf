#include <windows.h>

#include "platform/memory.h"

namespace zelkaro::platform {

// The Windows heap keeps one heap per process; there are no per-thread arenas to bound.
void LimitAllocatorArenas(int /*arenas*/) {}

void ReleaseFreeMemory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace zelkaro::platform
