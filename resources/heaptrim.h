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

// Trims when it goes. Declared before the buffers of a large piece of work,
// it outlives them: the trim comes once they are freed.
class HeapTrimmer
{
public:
    HeapTrimmer() = default;
    ~HeapTrimmer() { trimHeap(); }
    HeapTrimmer(const HeapTrimmer &) = delete;
    HeapTrimmer &operator=(const HeapTrimmer &) = delete;
};

#endif // HEAPTRIM_H
