// The header's replacement on Windows: the C runtime's descriptors, a text
// mode file (CR LF lines, as every Windows source file), and MoveFileEx.

#define _CRT_RAND_S
#include "private_file_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
static const unsigned CLEANUP_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
static bool signals_held;
static bool signals_deferred;
static volatile sig_atomic_t deferred_signal;

// The temporary file's name, where a signal handler can read it; empty while
// there is none.
static char pending_name[MAX_PATH];

static void remove_pending_on_signal(int sig)
{
    if (pending_name[0] != '\0')
        _unlink(pending_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The handler runs on a thread of its own; the signal is raised again once
// the file is whole.
static void defer_signal(int sig)
{
    deferred_signal = sig;
    std::signal(sig, defer_signal);
}

void hold_signals()
{
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        std::signal(CLEANUP_SIGNALS[i], remove_pending_on_signal);
    signals_held = true;
}

void defer_signals()
{
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        std::signal(CLEANUP_SIGNALS[i], defer_signal);
    signals_deferred = true;
}

void release_signals()
{
    if (!signals_held && !signals_deferred)
        return;
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        std::signal(CLEANUP_SIGNALS[i], SIG_DFL);
    signals_held = signals_deferred = false;
    int sig = deferred_signal;
    deferred_signal = 0;
    if (sig != 0)
        std::raise(sig);
}

int find_target(const char *name, private_file &file)
{
    file.target = name;
    DWORD attributes = GetFileAttributesA(name);
    file.existed = attributes != INVALID_FILE_ATTRIBUTES;
    if (file.existed && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EISDIR;
    // A read-only header stays refused, as it would be without the rename.
    if (file.existed && (attributes & FILE_ATTRIBUTE_READONLY))
        return EACCES;
    return 0;
}

int open_existing(private_file &file)
{
    file.previous = _open(file.target.c_str(), _O_WRONLY | _O_TEXT);
    if (file.previous < 0)
        return errno;
    BY_HANDLE_FILE_INFORMATION info = {};
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.previous));
    return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1 ? HARD_LINKED : 0;
}

int random_bytes(unsigned char *bytes, std::size_t n)
{
    while (n > 0) {
        unsigned int value;
        if (rand_s(&value) != 0)
            return EIO;
        for (unsigned i = 0; i < sizeof value && n > 0; i++, n--) {
            *bytes++ = static_cast<unsigned char>(value);
            value >>= 8;
        }
    }
    return 0;
}

int create_exclusive(private_file &file, const std::string &name)
{
    if (name.size() >= sizeof pending_name)
        return ENAMETOOLONG;
    file.fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (file.fd < 0)
        return errno;
    name.copy(pending_name, name.size());
    pending_name[name.size()] = '\0';
    file.temporary = name;
    return 0;
}

int write_all(int fd, const char *bytes, std::size_t n)
{
    while (n > 0) {
        unsigned chunk = n > 0x10000 ? 0x10000u : static_cast<unsigned>(n);
        int written = _write(fd, bytes, chunk);
        if (written < 0)
            return errno;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The new file inherits the folder's access control, as a new file there
// would.
int set_permissions(private_file &) { return 0; }

int keep_privileges(private_file &) { return 0; }

int sync_and_close(private_file &file)
{
    int error = _commit(file.fd) == 0 ? 0 : errno;
    if (_close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    return error;
}

static std::wstring wide(const std::string &path)
{
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring result(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &result[0], n);
    return result;
}

static int error_of_last_call()
{
    switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

int move_into_place(private_file &file)
{
    // The old file is closed first: Windows replaces no open file.
    if (file.previous >= 0)
        _close(file.previous);
    file.previous = -1;
    if (!MoveFileExW(wide(file.temporary).c_str(), wide(file.target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return error_of_last_call();
    pending_name[0] = '\0';
    file.temporary.clear();
    return 0;
}

bool remove_temporary(private_file &file)
{
    if (file.fd >= 0)
        _close(file.fd);
    file.fd = -1;
    if (file.temporary.empty())
        return true;
    bool removed = _unlink(file.temporary.c_str()) == 0 || errno == ENOENT;
    pending_name[0] = '\0';
    if (removed)
        file.temporary.clear();
    return removed;
}

void close_all(private_file &file)
{
    if (file.previous >= 0)
        _close(file.previous);
    file.previous = -1;
}
