#include "platform/heap_trim.h"

#include <malloc.h>

namespace tavrel::platform {

// Unlike the allocator's own trimming, malloc_trim(0) also releases whole
// free pages in the middle of every arena.
void release_free_heap() noexcept { ::malloc_trim(0); }

}  // namespace tavrel::platform
