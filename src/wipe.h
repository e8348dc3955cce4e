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

#endif
