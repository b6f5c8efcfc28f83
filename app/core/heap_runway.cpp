#include "heap_runway.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

HeapRunway::HeapRunway(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::size_t piece = std::size_t(64) << 10; // below malloc's least mmap threshold
    constexpr std::uintptr_t page = 4096;
    std::vector<void *> pieces;
    pieces.reserve(bytes / piece + 1);
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (std::size_t taken = 0; taken < bytes; taken += piece) {
        void *p = std::malloc(piece);
        if (!p)
            break;
        pieces.push_back(p);
        low = std::min(low, reinterpret_cast<std::uintptr_t>(p));
        high = std::max(high, reinterpret_cast<std::uintptr_t>(p) + piece);
    }
    if (pieces.empty())
        return;
    // While the pieces are ours. The span from the lowest to the highest is all pieces when
    // malloc took them in a row, as it does from a heap's top; when it did not, blocks between
    // them get the same advice, which changes nothing in them. A span far larger than asked
    // for is left alone.
    const std::uintptr_t first = (low + page - 1) & ~(page - 1);
    const std::uintptr_t last = high & ~(page - 1);
    if (last > first && last - first <= 2 * bytes)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
    _guard = pieces.back();
    pieces.pop_back();
    for (void *p : pieces)
        std::free(p);
#else
    (void)bytes;
#endif
}

HeapRunway::~HeapRunway() {
    std::free(_guard);
}
