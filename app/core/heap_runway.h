#pragma once

#include <cstddef>
#include <optional>
#include <thread>

// Makes the pages of a span present at once (MADV_POPULATE_WRITE), as writing to each would;
// advice only.
void makePagesPresent(const void *data, std::size_t bytes);

// Makes the pages of a span present on a thread of its own while the caller goes on, typically to
// fill the span from its start: the kernel's page clearing then runs beside the filling instead
// of in it. Advice only, like MADV_POPULATE_WRITE itself: nothing is read or written through the
// span, and a span the system will not populate is left as it is. The end waits for the thread.
class PagesPresentBeside {
public:
    PagesPresentBeside() = default;
    PagesPresentBeside(const void *data, std::size_t bytes);
    PagesPresentBeside(const PagesPresentBeside &) = delete;
    PagesPresentBeside &operator=(const PagesPresentBeside &) = delete;
    ~PagesPresentBeside();

private:
    std::thread _thread;
};

// Room made in the calling thread's malloc arena, before a burst of small allocations (the
// texts of 100,000 loaded rows, the tables that file them). An arena grows its heap a page or a
// few at a time, with a system call and a page fault for each fresh page, and on a virtual
// machine those faults were most of the cost of loading. The room is taken in pieces small
// enough to come from the arena (not from mmap), its pages are made present in one call, and
// the pieces are freed again: the burst then carves its blocks from that free space. The last
// piece stays taken until the runway ends, so that the space below it does not go back to the
// system as the heap's free top.
//
// Everything here is advice: where the system does not follow it, or malloc places the pieces
// elsewhere, the allocations only run as they would have. The memory is malloc's own; nothing
// is read or written through it.
//
// `beside` makes the pages present on a thread of its own (PagesPresentBeside), so that the burst
// can begin at once.
class HeapRunway {
public:
    explicit HeapRunway(std::size_t bytes, bool beside = false);
    HeapRunway(const HeapRunway &) = delete;
    HeapRunway &operator=(const HeapRunway &) = delete;
    ~HeapRunway();

private:
    void *_guard = nullptr;
    std::optional<PagesPresentBeside> _beside;
};
