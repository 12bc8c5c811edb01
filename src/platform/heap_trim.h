#pragma once
// Hands the heap's free pages back to the system. The allocator keeps freed
// memory inside its heaps for reuse and returns only what lies at a heap's
// top, so the transient allocations of the start stay resident long after
// they were freed unless they are handed back once the start is over.

namespace tavrel::platform {

void release_free_heap() noexcept;

}  // namespace tavrel::platform
