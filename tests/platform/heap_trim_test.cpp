/*
 * Measures that release_free_heap hands freed pages inside the heap back to the system. It
 * compares the resident set read from /proc/self/statm just before and just after the call.
 */
#include "platform/heap_trim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "support/sanitizer.h"

namespace {

// The second field of statm is the count of resident pages; times the page size gives bytes, e.g.
// 1000 pages of 4096 bytes make 4096000.
long resident_bytes() {
    long size = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Freed blocks with live ones between them cannot go back at the heap's top:
// they stay resident until they are handed back.
TEST(HeapTrim, FreePagesInsideTheHeapGoBackToTheSystem) {
    if (tavrel::test::kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's, whose freed pages this measures";
    constexpr std::size_t kBlock = 16 * 1024;
    constexpr int kBlocks = 4096;  // 64 MiB
    std::vector<void*> blocks, pins;
    blocks.reserve(kBlocks);
    pins.reserve(kBlocks);
    // A 32-byte pin after each 16 KiB block keeps the freed blocks apart from the heap's top, and
    // memset makes each block's pages resident.
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 1, kBlock);
        pins.push_back(std::malloc(32));
    }
    for (void* block : blocks) std::free(block);
    const long before = resident_bytes();
    tavrel::platform::release_free_heap();
    const long after = resident_bytes();
    for (void* pin : pins) std::free(pin);
    // 4096 blocks of 16 KiB free 64 MiB; at least half of that must leave the resident set.
    EXPECT_GT(before - after, 32L * 1024 * 1024) << "resident before " << before << ", after " << after;
}

}  // namespace
