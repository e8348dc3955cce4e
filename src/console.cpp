#include "console.h"

#include <iostream>

#ifdef _WIN32

#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static HANDLE input_handle;
static DWORD saved_mode;

// Runs on its own thread when Ctrl-C or Ctrl-Break arrives; returning FALSE
// lets the default handler end the process once echo is back.
static BOOL WINAPI restore_on_break(DWORD)
{
    SetConsoleMode(input_handle, saved_mode);
    return FALSE;
}

void console_pause()
{
    // The interpreter writes its prompt straight to the console, so anything
    // still buffered here would appear after it.
    std::cout.flush();
    std::system("pause");
}

bool console_hide_input()
{
    input_handle = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(input_handle, &saved_mode))
        return false;
    SetConsoleCtrlHandler(restore_on_break, TRUE);
    SetConsoleMode(input_handle, saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    return true;
}

void console_show_input(bool hidden)
{
    if (!hidden)
        return;
    SetConsoleMode(input_handle, saved_mode);
    SetConsoleCtrlHandler(restore_on_break, FALSE);
    std::cout << '\n';
}

bool create_private_file(const char *name)
{
    int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    _close(fd);
    return true;
}

#else

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The prompt of the Windows command, so that scripts see the same dialogue.
static const char PAUSE_PROMPT[] = "Press any key to continue . . .";

// While the terminal is changed, these signals first put it back as it was.
static const int RESTORING_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
static const unsigned SIGNAL_COUNT = sizeof RESTORING_SIGNALS / sizeof RESTORING_SIGNALS[0];

static struct termios saved_termios;
static struct termios changed_termios;
static struct sigaction previous_actions[SIGNAL_COUNT];
static bool installed[SIGNAL_COUNT];

static void restore_terminal_on_signal(int sig);

static void install_guard(unsigned i)
{
    struct sigaction action = {};
    action.sa_handler = restore_terminal_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(RESTORING_SIGNALS[i], &action, nullptr);
}

// Puts the terminal back, then lets the signal do what it would have done.
// Only async-signal-safe calls are made here.
static void restore_terminal_on_signal(int sig)
{
    int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    for (unsigned i = 0; i < SIGNAL_COUNT; i++) {
        if (RESTORING_SIGNALS[i] != sig)
            continue;
        sigaction(sig, &previous_actions[i], nullptr);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, sig);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        raise(sig);
        // Only a stop comes back here, after SIGCONT: take the terminal again.
        install_guard(i);
        tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    }
    errno = saved_errno;
}

// Changes the terminal settings of standard input. Returns false, changing
// nothing, when standard input is not a terminal.
static bool change_terminal(tcflag_t clear_lflags)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_termios) != 0)
        return false;
    changed_termios = saved_termios;
    changed_termios.c_lflag &= ~clear_lflags;
    // VMIN and VTIME may share their slots with VEOF and VEOL, so they are set
    // only where canonical input is turned off.
    if (clear_lflags & ICANON) {
        changed_termios.c_cc[VMIN] = 1;
        changed_termios.c_cc[VTIME] = 0;
    }
    for (unsigned i = 0; i < SIGNAL_COUNT; i++) {
        sigaction(RESTORING_SIGNALS[i], nullptr, &previous_actions[i]);
        // A signal the process was started to ignore stays ignored.
        installed[i] = previous_actions[i].sa_handler != SIG_IGN;
        if (installed[i])
            install_guard(i);
    }
    // TCSANOW, not TCSAFLUSH: what the operator has typed ahead is kept.
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    return true;
}

static void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    for (unsigned i = 0; i < SIGNAL_COUNT; i++)
        if (installed[i])
            sigaction(RESTORING_SIGNALS[i], &previous_actions[i], nullptr);
}

static const unsigned char ESCAPE = 0x1b;
static const unsigned char FIRST_NON_ASCII = 0x80;

// Reads one key press. Most keys send one byte; an arrow or function key
// sends an escape sequence and a non-ASCII character several bytes, all in
// one write, so after such a first byte whatever has already arrived belongs
// to the same key and is taken too, rather than left as dialogue input.
static void read_one_key()
{
    unsigned char first;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &first, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || (first != ESCAPE && first < FIRST_NON_ASCII))
        return;
    changed_termios.c_cc[VMIN] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    unsigned char rest[16];
    while (read(STDIN_FILENO, rest, sizeof rest) < 0 && errno == EINTR) {
    }
}

void console_pause()
{
    std::cout << PAUSE_PROMPT << '\n' << std::flush;
    if (!change_terminal(ICANON | ECHO | ECHONL))
        return;
    read_one_key();
    restore_terminal();
}

bool console_hide_input() { return change_terminal(ECHO | ECHONL); }

void console_show_input(bool hidden)
{
    if (!hidden)
        return;
    restore_terminal();
    std::cout << '\n';
}

bool create_private_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    bool created = fd >= 0;
    struct stat target;
    // A link to a file that does not exist yet: its target is new too, and
    // as private, but removing the name would only take the link away.
    if (!created && errno == EEXIST && stat(name, &target) != 0 && errno == ENOENT)
        fd = open(name, O_WRONLY | O_CREAT, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    // The umask may have taken the owner's own bits away.
    fchmod(fd, S_IRUSR | S_IWUSR);
    close(fd);
    return created;
}

#endif
