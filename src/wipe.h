#ifndef WIPE_H
#define WIPE_H

#include <cstddef>

// Overwrites memory that held key material; the volatile access keeps the
// compiler from dropping stores to buffers that are about to die.
static inline void wipe(void *p, std::size_t n)
{
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(p);
    while (n--)
        *bytes++ = 0;
}

// The stack below the caller, deeper than any call chain of this program
// reaches, in frames of a size every compiler handles.
static const unsigned STACK_WIPE_FRAMES = 16;
static const std::size_t STACK_WIPE_FRAME_BYTES = 4096;

static void wipe_stack_frames(unsigned left);

// Calls go through a volatile pointer, so that none is inlined: each frame
// lies below its caller's, where the callees' copies of key bytes were left
// (and where the C library copies stack bytes from, into structures it hands
// back).
static void (*const volatile wipe_stack_next)(unsigned) = wipe_stack_frames;

static void wipe_stack_frames(unsigned left)
{
    unsigned char area[STACK_WIPE_FRAME_BYTES];
    wipe(area, sizeof area);
    if (left > 1)
        wipe_stack_next(left - 1);
    // A store after the call keeps it from becoming a jump that would reuse
    // this frame.
    wipe(area, 1);
}

static inline void wipe_stack() { wipe_stack_next(STACK_WIPE_FRAMES); }

#endif
