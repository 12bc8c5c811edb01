/*
 * Hands free heap memory back to the system through the C runtime's _heapmin.
 */
#include "platform/heap_trim.h"

#include <malloc.h>

namespace tavrel::platform {

void release_free_heap() noexcept { ::_heapmin(); }

}  // namespace tavrel::platform
