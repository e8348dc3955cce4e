// Process protection on Windows, which writes no core files of its own.

#include "process.h"

#include <windows.h>

void process_protect() {}

void process_lock(void *p, std::size_t n)
{
    // Refused beyond the working set's minimum: the memory is then as any
    // other.
    VirtualLock(p, n);
}
