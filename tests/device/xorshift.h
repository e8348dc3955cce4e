/* Marsaglia's xorshift32 (13, 17, 5): the random cases of the test
 * programs, the same sequence from a seed on every target and compiler. */
#ifndef XORSHIFT_H
#define XORSHIFT_H

#include <stdint.h>

static inline uint32_t xorshift32(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

#endif
