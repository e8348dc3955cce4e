#ifndef POSIX_SIGNALS_H
#define POSIX_SIGNALS_H

#include <csignal>

// For a handler that has done its part (put the terminal back, removed a
// file): gives the signal the action it had before and raises it again, so
// that it ends or stops the process as it would have. Async-signal-safe.
static inline void raise_as_before(int sig, const struct sigaction &previous)
{
    sigaction(sig, &previous, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
}

#endif
