// Signal handling on POSIX systems: which signals are caught, and what their
// one handler undoes before they take effect.

#include "signals.h"

#include "private_file_platform.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

// By default every signal ends the process, with or without a core, the
// real-time ones too, but the stops and these: the two that cannot be
// caught, and those that are ignored or continue it.
static const int HARMLESS_SIGNALS[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
#ifdef SIGINFO
                                       SIGINFO,
#endif
};

static inline bool is_stop(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

static inline bool ends_process(int sig)
{
    for (int harmless : HARMLESS_SIGNALS)
        if (sig == harmless)
            return false;
    return !is_stop(sig);
}

static struct sigaction previous_actions[NSIG];

static void (*terminal_put_back)();
static void (*terminal_take_again)();
static bool terminal_guarded;

static int tracked_folder = -1;
static char tracked_name[NAME_MAX + 1];

// Signals that wait from the outcome of the header's replacement; the mask
// from before, given back when they may take effect.
static bool deferred;
static sigset_t mask_before_deferring;

sigset_t signals_block_all()
{
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    return previous;
}

void signals_restore(const sigset_t &previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

static void on_signal(int sig);

static void install(int sig)
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    // No other signal may run in between and leave the terminal changed,
    // except SIGTTOU, which job control sends a background process that
    // touches the terminal.
    sigfillset(&action.sa_mask);
    sigdelset(&action.sa_mask, SIGTTOU);
    // A read interrupted by a stop returns, so that the entry starts over.
    action.sa_flags = is_stop(sig) ? 0 : SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Undoes what is pending, then gives the signal the action it had before
// and raises it again, so that it ends or stops the process as it would
// have. Only async-signal-safe calls are made here.
static void on_signal(int sig)
{
    int saved_errno = errno;
    if (terminal_guarded)
        terminal_put_back();
    if (!is_stop(sig) && tracked_name[0] != '\0') {
        unlinkat(tracked_folder, tracked_name, 0);
        tracked_name[0] = '\0';
    }
    sigaction(sig, &previous_actions[sig], nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    // Only a stop comes back here, once the process is continued.
    install(sig);
    if (terminal_guarded && is_stop(sig))
        terminal_take_again();
    errno = saved_errno;
}

void signals_catch()
{
    static bool caught;
    if (caught)
        return;
    caught = true;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // The C library keeps some numbers for itself and refuses them.
    for (int sig = 1; sig < NSIG; sig++)
        if ((ends_process(sig) || is_stop(sig)) && sigaction(sig, nullptr, &previous_actions[sig]) == 0 &&
            previous_actions[sig].sa_handler != SIG_IGN)
            install(sig);
}

void signals_guard_terminal(void (*put_back)(), void (*take_again)())
{
    sigset_t previous = signals_block_all();
    terminal_put_back = put_back;
    terminal_take_again = take_again;
    terminal_guarded = true;
    signals_restore(previous);
}

void signals_end_terminal_guard() { terminal_guarded = false; }

void signals_track_file(int folder, const char *name)
{
    tracked_folder = folder;
    std::size_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof tracked_name; n++)
        tracked_name[n] = name[n];
    tracked_name[n] = '\0';
}

void signals_forget_file() { tracked_name[0] = '\0'; }

// Every signal is caught from the start (signals_catch).
void hold_signals() {}

void defer_signals()
{
    if (deferred)
        return;
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig = 1; sig < NSIG; sig++)
        if (ends_process(sig))
            sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &mask_before_deferring);
    deferred = true;
}

// A signal that waited takes its usual effect now.
void release_signals()
{
    signals_forget_file();
    if (deferred)
        signals_restore(mask_before_deferring);
    deferred = false;
}
