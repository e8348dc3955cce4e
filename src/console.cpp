#include "console.h"

#include "wipe.h"

#include <cerrno>
#include <cstring>

static const std::size_t BUFFER_BYTES = 4096;

// The dialogue's own buffers: the report passes through the output one and
// the key through the input one, so both are wiped once used.
static char output[BUFFER_BYTES];
static std::size_t output_used;
static int output_error;

static unsigned char input[BUFFER_BYTES];
static std::size_t input_next, input_end;
static int input_error;

// Platform primitives, below. write_standard_output returns 0 or the error;
// read_standard_input returns the number of bytes read, 0 at the end of
// input, or -1 with the error in error.
static int write_standard_output(const char *bytes, std::size_t n);
static long read_standard_input(unsigned char *bytes, std::size_t n, int &error);

void console_flush()
{
    if (output_used > 0 && output_error == 0)
        output_error = write_standard_output(output, output_used);
    wipe(output, output_used);
    output_used = 0;
}

void console_write(const char *text, std::size_t n)
{
    while (n > 0) {
        if (output_used == BUFFER_BYTES)
            console_flush();
        std::size_t room = BUFFER_BYTES - output_used;
        std::size_t k = n < room ? n : room;
        std::memcpy(output + output_used, text, k);
        output_used += k;
        text += k;
        n -= k;
    }
}

void console_print(const char *text) { console_write(text, std::strlen(text)); }

int console_output_error() { return output_error; }

int console_input_error() { return input_error; }

static int next_byte()
{
    if (input_next == input_end) {
        console_flush();
        wipe(input, input_end);
        input_next = input_end = 0;
        long n = read_standard_input(input, BUFFER_BYTES, input_error);
        if (n < 0)
            return CONSOLE_FAILED;
        if (n == 0)
            return CONSOLE_END;
        input_end = static_cast<std::size_t>(n);
    }
    return input[input_next++];
}

void console_discard_input()
{
    wipe(input, input_end);
    input_next = input_end = 0;
}

#ifdef _WIN32

#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// A CR right before the LF belongs to the line end, as in a text-mode stream;
// standard input is read in binary mode so that every other byte, Ctrl-Z
// included, is a byte of the line.
int console_read_byte()
{
    int c = next_byte();
    if (c != '\r')
        return c;
    if (input_next == input_end) {
        int d = next_byte();
        if (d < 0)
            return d == CONSOLE_FAILED ? d : c;
        input_next--;
    }
    if (input[input_next] != '\n')
        return c;
    input_next++;
    return '\n';
}

static int write_standard_output(const char *bytes, std::size_t n)
{
    // Standard output stays in text mode, so line ends become CR LF.
    while (n > 0) {
        unsigned chunk = n > BUFFER_BYTES ? static_cast<unsigned>(BUFFER_BYTES) : static_cast<unsigned>(n);
        int written = _write(1, bytes, chunk);
        if (written < 0)
            return errno != 0 ? errno : EIO;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

static long read_standard_input(unsigned char *bytes, std::size_t n, int &error)
{
    static bool binary;
    if (!binary) {
        _setmode(0, _O_BINARY);
        binary = true;
    }
    int got = _read(0, bytes, static_cast<unsigned>(n));
    if (got < 0)
        error = errno != 0 ? errno : EIO;
    return got;
}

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
    console_flush();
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
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        console_write("\n", 1);
        return;
    }
    HANDLE screen =
        CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(screen, "\r\n", 2, &written, nullptr);
    CloseHandle(screen);
}

#else

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int console_read_byte() { return next_byte(); }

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

static int write_standard_output(const char *bytes, std::size_t n)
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

static long read_standard_input(unsigned char *bytes, std::size_t n, int &error)
{
    for (;;) {
        ssize_t got = read(STDIN_FILENO, bytes, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno == EINTR || wait_for(STDIN_FILENO, POLLIN, errno))
            continue;
        error = errno;
        return -1;
    }
}

// The prompt of the Windows command, so that scripts see the same dialogue.
static const char PAUSE_PROMPT[] = "Press any key to continue . . .\n";

// While the terminal is changed, every signal that would end or stop the
// process first puts the terminal back as it was.
static const int RESTORING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS, SIGTSTP, SIGTTIN, SIGTTOU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};
static const unsigned SIGNAL_COUNT = sizeof RESTORING_SIGNALS / sizeof RESTORING_SIGNALS[0];

#ifdef NSIG
static const int SIGNAL_LIMIT = NSIG;
#else
static const int SIGNAL_LIMIT = 65;
#endif

static struct termios saved_termios;
static struct termios changed_termios;
static struct sigaction previous_actions[SIGNAL_LIMIT];
static bool installed[SIGNAL_LIMIT];

static void restore_terminal_on_signal(int sig);

static void install_guard(int sig)
{
    struct sigaction action = {};
    action.sa_handler = restore_terminal_on_signal;
    // No other signal may run in between and leave the terminal changed.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Puts the terminal back, then lets the signal do what it would have done.
// Only async-signal-safe calls are made here.
static void restore_terminal_on_signal(int sig)
{
    int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    sigaction(sig, &previous_actions[sig], nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    // Only a stop (or a signal with a handler of its own) comes back here:
    // take the terminal again.
    install_guard(sig);
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    errno = saved_errno;
}

static void guard_signal(int sig)
{
    sigaction(sig, nullptr, &previous_actions[sig]);
    // A signal the process was started to ignore stays ignored, and one
    // whose default is to be ignored needs no guard.
    installed[sig] = previous_actions[sig].sa_handler != SIG_IGN;
    if (installed[sig])
        install_guard(sig);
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
    for (unsigned i = 0; i < SIGNAL_COUNT; i++)
        guard_signal(RESTORING_SIGNALS[i]);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < SIGNAL_LIMIT; sig++)
        guard_signal(sig);
#endif
    // TCSANOW, not TCSAFLUSH: what the operator has typed ahead is kept.
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    return true;
}

static void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    for (int sig = 1; sig < SIGNAL_LIMIT; sig++) {
        if (installed[sig])
            sigaction(sig, &previous_actions[sig], nullptr);
        installed[sig] = false;
    }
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
    int ignored;
    if (read_standard_input(&first, 1, ignored) != 1 || (first != ESCAPE && first < FIRST_NON_ASCII))
        return;
    changed_termios.c_cc[VMIN] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &changed_termios);
    unsigned char rest[16];
    while (read(STDIN_FILENO, rest, sizeof rest) < 0 && errno == EINTR) {
    }
}

void console_pause()
{
    // The terminal is in single-key mode before the prompt shows, so a key
    // pressed on seeing it is the one that ends the pause.
    bool terminal = change_terminal(ICANON | ECHO | ECHONL);
    console_print(PAUSE_PROMPT);
    console_flush();
    if (!terminal)
        return;
    read_one_key();
    restore_terminal();
}

bool console_hide_input() { return change_terminal(ECHO | ECHONL); }

// The terminal did not echo the Enter that ended the hidden line. The newline
// goes where the echo would have gone: to that terminal, which is standard
// output only when both are the same device.
static void echo_newline()
{
    struct stat in, out;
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
    ssize_t ignored = write(fd, "\n", 1);
    (void)ignored;
    close(fd);
}

void console_show_input(bool hidden)
{
    if (!hidden)
        return;
    restore_terminal();
    echo_newline();
}

#endif
