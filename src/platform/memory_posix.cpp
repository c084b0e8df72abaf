#include <malloc.h>

#include "platform/memory.h"

namespace zelkaro::platform {

void LimitAllocatorArenas(int arenas) {
#ifdef __GLIBC__
  (void)mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

}  // namespace zelkaro::platform
