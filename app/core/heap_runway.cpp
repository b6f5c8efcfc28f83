#include "heap_runway.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void makePagesPresent(const void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

PagesPresentBeside::PagesPresentBeside(const void *data, std::size_t bytes) {
    if (!data || bytes == 0)
        return;
    try {
        _thread = std::thread([data, bytes] { makePagesPresent(data, bytes); });
    } catch (const std::system_error &) {
        // No thread to spare: the pages come as they are first written, as without the advice.
    }
}

PagesPresentBeside::~PagesPresentBeside() {
    if (_thread.joinable())
        _thread.join();
}

HeapRunway::HeapRunway(std::size_t bytes, bool beside) {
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
    if (last > first && last - first <= 2 * bytes) {
        // The pieces are freed below, before the thread beside may have reached them: the
        // advice is harmless on memory malloc hands out meanwhile, which then is written anyway.
        if (beside)
            _beside.emplace(reinterpret_cast<void *>(first), last - first);
        else
            madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
    }
    _guard = pieces.back();
    pieces.pop_back();
    for (void *p : pieces)
        std::free(p);
#else
    (void)bytes;
#endif
}

HeapRunway::~HeapRunway() {
    // The thread beside is done before the guard goes, which may let malloc give the top back.
    _beside.reset();
    std::free(_guard);
}
