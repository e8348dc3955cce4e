// The header's replacement on POSIX systems. The target is reached through
// descriptors of its folder, link by link, so that no path is ever joined
// from the links' texts, and every later call names the same folder.

#include "private_file_platform.h"
#include "signals.h"
#include "wipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

// The kernel's own limit on the links followed for one name (Linux's
// MAXSYMLINKS).
static const int LINK_HOPS_MAX = 40;

// A folder is opened only to name things in it.
#ifdef O_PATH
static const int FOLDER_ACCESS = O_PATH;
#else
static const int FOLDER_ACCESS = O_RDONLY;
#endif

static const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static const unsigned CLEANUP_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
static struct sigaction cleanup_previous[CLEANUP_COUNT];
static bool cleanup_installed[CLEANUP_COUNT];
static bool signals_held;
static bool signals_deferred;

// The temporary file's folder and name, where a signal handler can read
// them; the name is empty while there is none. Both are set and cleared with
// signals blocked.
static int pending_folder = -1;
static char pending_name[256];

static void block_all(sigset_t &previous)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
}

static void restore_mask(const sigset_t &previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

// Removes the temporary file, then lets the signal take its usual effect.
// Only async-signal-safe calls are made here.
static void remove_pending_on_signal(int sig)
{
    int saved_errno = errno;
    if (pending_name[0] != '\0')
        unlinkat(pending_folder, pending_name, 0);
    pending_name[0] = '\0';
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        if (CLEANUP_SIGNALS[i] == sig)
            raise_as_before(sig, cleanup_previous[i]);
    errno = saved_errno;
}

void hold_signals()
{
    // The C library fills the old actions fetched below partly from its own
    // stack, which must hold no key bytes.
    wipe_stack();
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
    signals_held = true;
}

static sigset_t cleanup_set()
{
    sigset_t cleanup;
    sigemptyset(&cleanup);
    for (unsigned i = 0; i < CLEANUP_COUNT; i++)
        sigaddset(&cleanup, CLEANUP_SIGNALS[i]);
    return cleanup;
}

void defer_signals()
{
    sigset_t cleanup = cleanup_set();
    sigprocmask(SIG_BLOCK, &cleanup, nullptr);
    signals_deferred = true;
}

// A signal that waited takes its usual effect once the actions from before
// are back.
void release_signals()
{
    if (signals_held)
        for (unsigned i = 0; i < CLEANUP_COUNT; i++)
            if (cleanup_installed[i])
                sigaction(CLEANUP_SIGNALS[i], &cleanup_previous[i], nullptr);
    signals_held = false;
    if (signals_deferred) {
        sigset_t cleanup = cleanup_set();
        sigprocmask(SIG_UNBLOCK, &cleanup, nullptr);
    }
    signals_deferred = false;
}

static inline bool sticky_and_world_writable(const struct stat &folder)
{
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// Follows one link: file.folder and file.target become the folder and name
// its text points to, resolved from the link's own folder.
static int follow_link(private_file &file, const struct stat &link)
{
    struct stat folder = {};
    if (fstat(file.folder, &folder) != 0)
        return errno;
    // As the kernel's fs.protected_symlinks has it: in a sticky folder that
    // anyone may write, only a link of this user or of the folder's owner is
    // followed, so no one can point another user's writes elsewhere.
    if (sticky_and_world_writable(folder) && link.st_uid != geteuid() && link.st_uid != folder.st_uid)
        return EACCES;
    std::string text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    ssize_t length = readlinkat(file.folder, file.target.c_str(), &text[0], text.size());
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) == text.size())
        return ENAMETOOLONG;
    text.resize(static_cast<std::size_t>(length));
    std::size_t slash = text.rfind('/');
    std::string leaf = slash == std::string::npos ? text : text.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
        return EISDIR;
    if (slash != std::string::npos) {
        std::string folder_part = text.substr(0, slash + 1);
        int next = openat(text[0] == '/' ? AT_FDCWD : file.folder, folder_part.c_str(),
                          FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC);
        if (next < 0)
            return errno;
        close(file.folder);
        file.folder = next;
        file.shown_folder = text[0] == '/' ? folder_part : file.shown_folder + folder_part;
    }
    file.target = leaf;
    return 0;
}

int find_target(const char *name, private_file &file)
{
    file.folder = open(".", FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0)
        return errno;
    file.target = name;
    for (int hops = 0;; hops++) {
        struct stat st = {};
        if (fstatat(file.folder, file.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
        int error = follow_link(file, st);
        if (error != 0)
            return error;
    }
}

// Opening the target for writing, without truncating it, asks the system
// whether this user may write it. O_NONBLOCK: should it have become a FIFO
// meanwhile, the open fails at once instead of waiting for a reader;
// O_NOFOLLOW: nor may it have become a link.
int open_existing(private_file &file, bool &shared)
{
    file.previous = openat(file.folder, file.target.c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (file.previous < 0)
        return errno;
    struct stat st = {};
    if (fstat(file.previous, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return NOT_A_REGULAR_FILE;
    // O_NONBLOCK was the one status flag asked for; writes must block.
    if (fcntl(file.previous, F_SETFL, 0) != 0)
        return errno;
    file.mode = st.st_mode & 07777;
    file.owner = st.st_uid;
    file.group = st.st_gid;
    shared = st.st_nlink > 1;
    return 0;
}

int random_bytes(unsigned char *bytes, std::size_t n)
{
    return getentropy(bytes, n) == 0 ? 0 : errno;
}

int create_exclusive(private_file &file, const std::string &name)
{
    if (name.size() >= sizeof pending_name)
        return ENAMETOOLONG;
    // The name is set for the signal handler in the same breath as the file
    // appears.
    sigset_t previous;
    block_all(previous);
    file.fd = openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
    int error = file.fd < 0 ? errno : 0;
    if (error == 0) {
        pending_folder = file.folder;
        name.copy(pending_name, name.size());
        pending_name[name.size()] = '\0';
        file.temporary = name;
    }
    restore_mask(previous);
    return error;
}

int truncate_file(int fd) { return ftruncate(fd, 0) == 0 ? 0 : errno; }

int write_all(int fd, const char *bytes, std::size_t n)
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

#ifdef __linux__
// Every extended attribute of the old file, its access ACL
// (system.posix_acl_access) among them, onto the new one. One that cannot be
// carried fails the replacement, which would otherwise widen or change who
// may read the file.
static int copy_attributes(int from, int to)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    std::string names(static_cast<std::size_t>(size), '\0');
    if (size > 0 && (size = flistxattr(from, &names[0], names.size())) < 0)
        return errno;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char *name = &names[at];
        ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length < 0)
            return errno;
        std::string value(static_cast<std::size_t>(length), '\0');
        if (length > 0 && (length = fgetxattr(from, name, &value[0], value.size())) < 0)
            return errno;
        if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0)
            return errno;
    }
    return 0;
}
#else
static int copy_attributes(int, int) { return 0; }
#endif

// The umask may have narrowed the new file's 0600. A replaced file's owner
// and group are kept where the process may set them, then its mode, then its
// attributes, whose ACL has the last word on the permission bits.
int set_permissions(private_file &file)
{
    if (!file.existed)
        return fchmod(file.fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    bool group_kept = true;
    if (fchown(file.fd, file.owner, file.group) != 0) {
        // Not permitted for a file of another owner: the new file stays
        // ours, and keeps the group if it is one of ours.
        if (errno != EPERM)
            return errno;
        if (fchown(file.fd, static_cast<uid_t>(-1), file.group) != 0) {
            if (errno != EPERM)
                return errno;
            group_kept = false;
        }
    }
    if (fchmod(file.fd, file.mode) != 0)
        return errno;
    int error = copy_attributes(file.previous, file.fd);
    // The old group's rights must not pass to this process's group, which
    // may have other members.
    if (error == 0 && !group_kept && fchmod(file.fd, file.mode & ~static_cast<unsigned>(S_IRWXG)) != 0)
        error = errno;
    return error;
}

int sync_and_close(private_file &file)
{
    int error = fsync(file.fd) == 0 ? 0 : errno;
    // A failed close has still released the descriptor: it is not retried.
    if (close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    return error;
}

// The rename is atomic; syncing the folder then makes it survive a power
// cut. Once the rename is done the new header is in place, whatever the
// sync says.
int move_into_place(private_file &file)
{
    sigset_t previous;
    block_all(previous);
    int error = renameat(file.folder, file.temporary.c_str(), file.folder, file.target.c_str()) == 0 ? 0 : errno;
    if (error == 0) {
        pending_name[0] = '\0';
        file.temporary.clear();
    }
    restore_mask(previous);
    if (error != 0)
        return error;
    // A folder this user may not read cannot be opened for its sync; the
    // rename stands all the same.
    int fd = openat(file.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Some file systems cannot sync a folder; that is no failure of the write.
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        file.folder_sync_error = errno;
    close(fd);
    return 0;
}

bool remove_temporary(private_file &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
    if (file.temporary.empty())
        return true;
    sigset_t previous;
    block_all(previous);
    bool removed = unlinkat(file.folder, file.temporary.c_str(), 0) == 0 || errno == ENOENT;
    pending_name[0] = '\0';
    restore_mask(previous);
    if (removed)
        file.temporary.clear();
    return removed;
}

void close_all(private_file &file)
{
    if (file.previous >= 0)
        close(file.previous);
    file.previous = -1;
    if (file.folder >= 0)
        close(file.folder);
    file.folder = -1;
}
