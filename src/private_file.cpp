#include "private_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>

static const char TEMPORARY_SUFFIX[] = ".XXXXXX";

// The temporary file's name, where a signal handler can read it; empty while
// there is none. It is always set and cleared with signals blocked.
static char pending_name[4096];

// Platform primitives, below. Those that return int return 0 or an error.
static int find_target(const char *name, private_file &file);
static int open_existing(private_file &file, int &fd, bool &shared);
static int create_temporary(private_file &file, const char *name);
static int truncate_file(int fd);
static int write_all(int fd, const char *bytes, std::size_t n);
static int set_mode(const private_file &file);
static int sync_and_close(private_file &file);
static int move_into_place(private_file &file);
static bool remove_temporary(private_file &file);
static void close_file(int fd);
static void hold_signals();
static void release_signals();

// A folder where no new file may be made does not keep a writable header
// from being rewritten.
static inline bool may_write_in_place(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

int private_file_begin(private_file &file, const char *name, const char *head, std::size_t n)
{
    int existing = -1;
    bool shared = false;
    int error = find_target(name, file);
    if (error == 0 && file.existed)
        error = open_existing(file, existing, shared);
    if (error != 0) {
        if (existing >= 0)
            close_file(existing);
        return error;
    }

    hold_signals();
    if (!shared)
        error = create_temporary(file, name);
    if (shared || (error != 0 && file.existed && may_write_in_place(error))) {
        file.in_place = true;
        file.fd = existing;
        existing = -1;
        error = truncate_file(file.fd);
        file.truncated = error == 0;
    }
    if (existing >= 0)
        close_file(existing);
    if (error == 0)
        error = write_all(file.fd, head, n);
    return error;
}

int private_file_commit(private_file &file, const char *rest, std::size_t n)
{
    int error = write_all(file.fd, rest, n);
    if (error == 0 && !file.in_place)
        error = set_mode(file);
    if (error == 0)
        error = sync_and_close(file);
    if (error == 0 && !file.in_place)
        error = move_into_place(file);
    if (error == 0)
        release_signals();
    return error;
}

bool private_file_abandon(private_file &file)
{
    if (file.fd >= 0)
        close_file(file.fd);
    file.fd = -1;
    bool removed = remove_temporary(file);
    release_signals();
    return removed;
}

const char *private_file_error_text(int error)
{
    return error == NOT_A_REGULAR_FILE ? "Not a regular file" : std::strerror(error);
}

// Takes the temporary name over into pending_name; a name too long for it
// cannot be made.
static bool take_template(const std::string &name)
{
    if (name.size() >= sizeof pending_name)
        return false;
    std::memcpy(pending_name, name.c_str(), name.size() + 1);
    return true;
}

#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
static const unsigned CLEANUP_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
static bool signals_held;

static void remove_pending_on_signal(int sig)
{
    if (pending_name[0] != '\0')
        _unlink(pending_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

static void hold_signals()
{
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        std::signal(CLEANUP_SIGNALS[i], remove_pending_on_signal);
    signals_held = true;
}

static void release_signals()
{
    if (!signals_held)
        return;
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        std::signal(CLEANUP_SIGNALS[i], SIG_DFL);
    signals_held = false;
}

static int find_target(const char *name, private_file &file)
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

static int open_existing(private_file &file, int &fd, bool &shared)
{
    fd = _open(file.target.c_str(), _O_WRONLY | _O_TEXT);
    if (fd < 0)
        return errno;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    shared = GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1;
    return 0;
}

static int create_temporary(private_file &file, const char *name)
{
    if (!take_template(std::string(name) + TEMPORARY_SUFFIX))
        return ENAMETOOLONG;
    if (_mktemp_s(pending_name, std::strlen(pending_name) + 1) != 0) {
        pending_name[0] = '\0';
        return EEXIST;
    }
    // Text mode: the header's lines end in CR LF, as every Windows source file.
    file.fd = _open(pending_name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (file.fd < 0) {
        int error = errno;
        pending_name[0] = '\0';
        return error;
    }
    file.temporary = pending_name;
    return 0;
}

static int truncate_file(int fd) { return _chsize(fd, 0) == 0 ? 0 : errno; }

static int write_all(int fd, const char *bytes, std::size_t n)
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

static int set_mode(const private_file &) { return 0; }

static int sync_and_close(private_file &file)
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

static int move_into_place(private_file &file)
{
    if (!MoveFileExW(wide(file.temporary).c_str(), wide(file.target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return error_of_last_call();
    pending_name[0] = '\0';
    file.temporary.clear();
    return 0;
}

static bool remove_temporary(private_file &file)
{
    bool removed = file.temporary.empty() || _unlink(file.temporary.c_str()) == 0 || errno == ENOENT;
    pending_name[0] = '\0';
    file.temporary.clear();
    return removed;
}

static void close_file(int fd) { _close(fd); }

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Linux's own limit on the links in one path.
static const int LINK_HOPS_MAX = 40;

static const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static const unsigned CLEANUP_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
static struct sigaction cleanup_previous[CLEANUP_COUNT];
static bool cleanup_installed[CLEANUP_COUNT];
static struct sigaction file_size_previous;
static bool signals_held;

// Removes the temporary file, then lets the signal take its usual effect.
// Only async-signal-safe calls are made here.
static void remove_pending_on_signal(int sig)
{
    int saved_errno = errno;
    if (pending_name[0] != '\0')
        unlink(pending_name);
    pending_name[0] = '\0';
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        if (CLEANUP_SIGNALS[i] == sig)
            sigaction(sig, &cleanup_previous[i], nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    errno = saved_errno;
}

static void hold_signals()
{
    struct sigaction action = {};
    action.sa_handler = remove_pending_on_signal;
    sigfillset(&action.sa_mask);
    for (unsigned i = 0; i < CLEANUP_COUNT; i++) {
        sigaction(CLEANUP_SIGNALS[i], nullptr, &cleanup_previous[i]);
        // A signal the process was started to ignore stays ignored.
        cleanup_installed[i] = cleanup_previous[i].sa_handler != SIG_IGN;
        if (cleanup_installed[i])
            sigaction(CLEANUP_SIGNALS[i], &action, nullptr);
    }
    // A file size limit then shows as EFBIG from write, reported like any
    // other failure, instead of killing the tool with its report unsaid.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &file_size_previous);
    signals_held = true;
}

static void release_signals()
{
    if (!signals_held)
        return;
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        if (cleanup_installed[i])
            sigaction(CLEANUP_SIGNALS[i], &cleanup_previous[i], nullptr);
    sigaction(SIGXFSZ, &file_size_previous, nullptr);
    signals_held = false;
}

static std::string folder_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows links to the final target, which need not exist yet.
static int find_target(const char *name, private_file &file)
{
    file.target = name;
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(file.target.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return errno;
            file.existed = false;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            file.existed = true;
            if (S_ISDIR(st.st_mode))
                return EISDIR;
            return S_ISREG(st.st_mode) ? 0 : NOT_A_REGULAR_FILE;
        }
        if (hops == LINK_HOPS_MAX)
            return ELOOP;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t length = readlink(file.target.c_str(), &link[0], link.size());
        if (length < 0)
            return errno;
        if (static_cast<std::size_t>(length) == link.size())
            return ENAMETOOLONG;
        link.resize(static_cast<std::size_t>(length));
        file.target = link[0] == '/' ? link : folder_of(file.target) + link;
    }
}

// Opening the target for writing, without truncating it, asks the system
// whether this user may write it. O_NONBLOCK: should it have become a FIFO
// meanwhile, the open fails at once instead of waiting for a reader.
static int open_existing(private_file &file, int &fd, bool &shared)
{
    fd = open(file.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return NOT_A_REGULAR_FILE;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.mode = st.st_mode & 07777;
    file.owner = st.st_uid;
    file.group = st.st_gid;
    shared = st.st_nlink > 1;
    return 0;
}

static int create_temporary(private_file &file, const char *name)
{
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    int error = take_template(folder_of(file.target) + name + TEMPORARY_SUFFIX) ? 0 : ENAMETOOLONG;
    if (error == 0) {
        // mkstemp creates the file exclusively, readable and writable by its
        // owner only.
        file.fd = mkstemp(pending_name);
        error = file.fd < 0 ? errno : 0;
    }
    if (error == 0)
        file.temporary = pending_name;
    else
        pending_name[0] = '\0';
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0)
        fcntl(file.fd, F_SETFD, FD_CLOEXEC);
    return error;
}

static int truncate_file(int fd) { return ftruncate(fd, 0) == 0 ? 0 : errno; }

static int write_all(int fd, const char *bytes, std::size_t n)
{
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The umask may have narrowed mkstemp's 0600; a replaced file's owner and
// group are kept where the process may set them, then its mode.
static int set_mode(const private_file &file)
{
    if (file.existed && fchown(file.fd, file.owner, file.group) != 0) {
        // Not permitted for a file of another owner: the new file stays ours.
    }
    return fchmod(file.fd, file.existed ? file.mode : S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
}

static int sync_and_close(private_file &file)
{
    int error = fsync(file.fd) == 0 ? 0 : errno;
    // A failed close has still released the descriptor: it is not retried.
    if (close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    return error;
}

// The rename is atomic; syncing the folder then makes it survive a power cut.
static int move_into_place(private_file &file)
{
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    int error = rename(file.temporary.c_str(), file.target.c_str()) == 0 ? 0 : errno;
    if (error == 0) {
        pending_name[0] = '\0';
        file.temporary.clear();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0)
        return error;
    std::string folder = folder_of(file.target);
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Some file systems cannot sync a folder; that is no failure of the write.
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        error = errno;
    close(fd);
    return error;
}

static bool remove_temporary(private_file &file)
{
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    bool removed = file.temporary.empty() || unlink(file.temporary.c_str()) == 0 || errno == ENOENT;
    pending_name[0] = '\0';
    file.temporary.clear();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return removed;
}

static void close_file(int fd) { close(fd); }

#endif
