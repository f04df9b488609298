#ifndef HEAPTRIM_H
#define HEAPTRIM_H

#ifdef __GLIBC__
#include <malloc.h>
#endif

// Gives the allocator's free memory back to the system. glibc keeps what
// a thread's arena freed for that arena, and once a large block has been
// freed it serves blocks of that size from the arenas instead of mapping
// them: the memory of a few large pictures or link frames, freed, would
// stay with the process for good.
inline void trimHeap()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Blocks of this size and more get mappings of their own, which go back to
// the system the moment they are freed. glibc's own start, 128 KiB: the
// pieces of requests, records and names stay in the arenas, while picture
// lines and buffers, link frames and file chunks are mapped.
constexpr int kMappedBlockBytes = 128 * 1024;

// Fixes the size from which blocks are mapped. Left to itself glibc raises
// it to the largest block freed so far (up to 32 MiB), after which the
// pictures and frames of every later request come from the arenas and stay
// there. Called first thing in main, before any thread runs; a no-op where
// another allocator (a sanitizer's) stands in.
inline void fixMappedBlockSize()
{
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
#endif
}

// Trims when it goes, once armed. Declared before the buffers of a large
// piece of work, it outlives them: the trim comes once they are freed.
class HeapTrimmer
{
public:
    explicit HeapTrimmer(bool armed = true)
        : m_armed(armed)
    {
    }
    ~HeapTrimmer()
    {
        if (m_armed)
            trimHeap();
    }
    HeapTrimmer(const HeapTrimmer &) = delete;
    HeapTrimmer &operator=(const HeapTrimmer &) = delete;

    void arm() { m_armed = true; }

private:
    bool m_armed;
};

#endif // HEAPTRIM_H
