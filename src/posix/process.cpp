// Process protection on POSIX systems.

#include "process.h"
#include "signals.h"

#include <sys/mman.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

void process_protect()
{
    // Lowering a limit, or the dumpable flag, is never refused.
    struct rlimit no_core = {};
    setrlimit(RLIMIT_CORE, &no_core);
#ifdef __linux__
    // No core file even where the limit is ignored (a core pipe), and no
    // ptrace or /proc/PID/mem for processes of the same user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    signals_catch();
}

void process_lock(void *p, std::size_t n)
{
    // Refused beyond RLIMIT_MEMLOCK: the memory is then as any other.
    mlock(p, n);
}
