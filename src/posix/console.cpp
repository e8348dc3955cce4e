// The console on POSIX systems: the standard descriptors, and termios for
// the hidden entry and the single-key pause, which signals.cpp has put back
// before a signal stops or ends the tool.

#include "console.h"
#include "console_platform.h"
#include "signals.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

const bool CONSOLE_CR_LF_LINES = false;

// A descriptor that has nothing yet (non-blocking, opened by whoever started
// the tool) is waited on rather than taken for an error.
static bool wait_for(int fd, short events, int error)
{
    if (error != EAGAIN && error != EWOULDBLOCK)
        return false;
    struct pollfd p = {fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return true;
}

int console_platform_write(const char *bytes, std::size_t n)
{
    while (n > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, n);
        if (written < 0) {
            int error = errno;
            if (error == EINTR || wait_for(STDOUT_FILENO, POLLOUT, error))
                continue;
            return error;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Set by the signal guard when the tool, stopped while the terminal was
// changed, has been continued in the foreground: the terminal discarded the
// pending input when it stopped.
static volatile sig_atomic_t resumed_after_stop;

long console_platform_read(unsigned char *bytes, std::size_t n, int &error)
{
    for (;;) {
        if (resumed_after_stop) {
            resumed_after_stop = 0;
            return CONSOLE_PLATFORM_RESTART;
        }
        ssize_t got = read(STDIN_FILENO, bytes, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno == EINTR || wait_for(STDIN_FILENO, POLLIN, errno))
            continue;
        error = errno;
        return -1;
    }
}

bool console_platform_input_within(int milliseconds)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

static struct termios saved_termios;
static struct termios changed_termios;
// The terminal is changed for a hidden key line, not for a pause.
static bool hiding_input;

// Only a process in the terminal's foreground may change its settings; a
// background one that tried would change them under the foreground program.
// A terminal that is not the controlling one has no foreground to respect.
static inline bool in_foreground()
{
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == getpgrp() || (foreground < 0 && errno == ENOTTY);
}

static void set_terminal(const struct termios &settings)
{
    while (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0 && errno == EINTR) {
    }
}

// Before a signal stops or ends the tool: what was typed of a hidden line is
// thrown away first, since a stop or an end sent with kill (or typed with
// NOFLSH set) leaves it in the terminal, where the shell would read it as a
// command, echoed, or the entry continued after a stop would take it as the
// start of the key. In the signal handler.
static void put_back_on_signal()
{
    if (!in_foreground())
        return;
    if (hiding_input)
        tcflush(STDIN_FILENO, TCIFLUSH);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

// Continued after a stop: the terminal is taken again once the tool is back
// in the foreground; a tool continued in the background touches nothing, and
// job control stops it again when it reads. In the signal handler.
static void take_again_on_signal()
{
    if (!in_foreground())
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    resumed_after_stop = 1;
}

// Changes the terminal settings of standard input. Returns false, changing
// nothing, when standard input is not a terminal.
static bool change_terminal(tcflag_t clear_lflags)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_termios) != 0)
        return false;
    resumed_after_stop = 0;
    hiding_input = (clear_lflags & ICANON) == 0;
    changed_termios = saved_termios;
    changed_termios.c_lflag &= ~clear_lflags;
    // VMIN and VTIME may share their slots with VEOF and VEOL, so they are set
    // only where canonical input is turned off.
    if (clear_lflags & ICANON) {
        changed_termios.c_cc[VMIN] = 1;
        changed_termios.c_cc[VTIME] = 0;
    }
    signals_guard_terminal(put_back_on_signal, take_again_on_signal);
    // TCSANOW, not TCSAFLUSH: what the operator has typed ahead is kept.
    set_terminal(changed_termios);
    return true;
}

// In the background the terminal is the foreground program's. A call that
// changes nothing makes job control stop the tool there, as the pause's read
// would, until it is continued; false when the tool cannot wait so (an
// orphaned group, which job control never stops; SIGTTOU ignored; the
// terminal gone), and the terminal is left as it is.
static bool wait_for_foreground()
{
    struct termios now;
    if (tcgetattr(STDIN_FILENO, &now) != 0)
        return false;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &now) != 0)
        return errno == EINTR;
    return in_foreground();
}

// Signals wait until the terminal and their actions are both back: a stop
// whose guard ran in between would take the terminal again, echo off, for
// a tool that is done with it.
static void restore_terminal()
{
    sigset_t previous = signals_block_all();
    bool reachable = true;
    while (reachable && !in_foreground()) {
        signals_restore(previous);
        reachable = wait_for_foreground();
        previous = signals_block_all();
    }
    if (reachable)
        set_terminal(saved_termios);
    signals_end_terminal_guard();
    hiding_input = false;
    // A stop that came after the last read concerns no line of the menu.
    resumed_after_stop = 0;
    signals_restore(previous);
}

pause_kind console_platform_pause_begin()
{
    // The terminal is in single-key mode before the prompt shows, so a key
    // pressed on seeing it is the one that ends the pause.
    return change_terminal(ICANON | ECHO | ECHONL) ? PAUSE_ONE_KEY : PAUSE_PROMPT_ONLY;
}

void console_platform_pause_end() { restore_terminal(); }

bool console_hide_input() { return change_terminal(ECHO | ECHONL); }

// The terminal did not echo the Enter that ended the hidden line. The newline
// goes where the echo would have gone: to that terminal, which is standard
// output only when both are the same device.
static void echo_newline()
{
    struct stat in = {}, out = {};
    if (isatty(STDOUT_FILENO) && fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
        in.st_rdev == out.st_rdev) {
        console_write("\n", 1);
        return;
    }
    if (write(STDIN_FILENO, "\n", 1) == 1)
        return;
    const char *name = ttyname(STDIN_FILENO);
    int fd = name != nullptr ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    if (write(fd, "\n", 1) != 1) {
        // Nothing more can be done for an echo.
    }
    close(fd);
}

void console_show_input(bool hidden)
{
    if (!hidden)
        return;
    restore_terminal();
    echo_newline();
}
