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

// As the kernel's fs.protected_symlinks and fs.protected_regular have it,
// whatever they are set to: in a sticky folder that anyone may write, only a
// link or a file of this user or of the folder's owner is followed or
// written, so no one can point another user's writes elsewhere or catch them
// in a file of their own.
static int check_sticky_owner(int folder_fd, const struct stat &entry)
{
    struct stat folder = {};
    if (fstat(folder_fd, &folder) != 0)
        return errno;
    if (sticky_and_world_writable(folder) && entry.st_uid != geteuid() && entry.st_uid != folder.st_uid)
        return EACCES;
    return 0;
}

// Takes the first name off a path, with the slashes before it; what is left
// starts with a slash or is empty.
static std::string first_component(std::string &path)
{
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) {
        path.clear();
        return std::string();
    }
    std::size_t end = path.find('/', start);
    std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    path.erase(0, end == std::string::npos ? path.size() : end);
    return component;
}

static int read_link(int folder, const std::string &name, const struct stat &link, std::string &text)
{
    text.assign(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    ssize_t length = readlinkat(folder, name.c_str(), &text[0], text.size());
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) == text.size())
        return ENAMETOOLONG;
    text.resize(static_cast<std::size_t>(length));
    return text.empty() ? ENOENT : 0;
}

static int enter_folder(private_file &file, const char *name)
{
    int next = openat(file.folder, name, FOLDER_ACCESS | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
        return errno;
    close(file.folder);
    file.folder = next;
    return 0;
}

// Resolves the name component by component, as the kernel does: a link met
// anywhere, in the last component or in a folder part of a link's text,
// counts toward LINK_HOPS_MAX and obeys the sticky-folder rule, and its text
// is resolved from the link's own folder. Only real folders are entered, by
// descriptor, and added to the folder's name as shown.
int find_target(const char *name, private_file &file)
{
    file.folder = open(".", FOLDER_ACCESS | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0)
        return errno;
    std::string rest = name;
    int links = 0;
    for (;;) {
        std::string component = first_component(rest);
        bool last = rest.find_first_not_of('/') == std::string::npos;
        // A name that must be a folder: a trailing slash, "." or "..".
        if (last && (!rest.empty() || component.empty() || component == "." || component == ".."))
            return EISDIR;
        if (component == ".")
            continue;
        struct stat st = {};
        if (fstatat(file.folder, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last)
                return errno;
            file.target = component;
            file.existed = false;
            return 0;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > LINK_HOPS_MAX)
                return ELOOP;
            int error = check_sticky_owner(file.folder, st);
            std::string text;
            if (error == 0)
                error = read_link(file.folder, component, st, text);
            if (error == 0 && text[0] == '/') {
                error = enter_folder(file, "/");
                file.shown_folder = "/";
            }
            if (error != 0)
                return error;
            rest = text + rest;
            continue;
        }
        if (last) {
            file.target = component;
            file.existed = true;
            if (S_ISDIR(st.st_mode))
                return EISDIR;
            return S_ISREG(st.st_mode) ? check_sticky_owner(file.folder, st) : NOT_A_REGULAR_FILE;
        }
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        int error = enter_folder(file, component.c_str());
        if (error != 0)
            return error;
        file.shown_folder += component + '/';
    }
}

// Opening the target for writing, without truncating it, asks the system
// whether this user may write it. O_NONBLOCK: should it have become a FIFO
// meanwhile, the open fails at once instead of waiting for a reader;
// O_NOFOLLOW: nor may it have become a link.
int open_existing(private_file &file)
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
    return st.st_nlink > 1 ? HARD_LINKED : 0;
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

// The permission bits of one class (owner, group, others) in a mode.
static const unsigned CLASS_BITS = 07;
static const unsigned OWNER_SHIFT = 6;
static const unsigned GROUP_SHIFT = 3;
static const unsigned PERMISSION_BITS = 0777;

static const unsigned READ_WRITE = 06;

// When the owner or the group cannot be kept, those who held its rights fall
// into a wider class: the old group's members (group_rights) become others,
// and the old owner becomes one of the group or the others. Those classes
// then keep no more than the rights both had, so that no one who was denied
// gains; the new group, this process's own, gets none. The new owner, this
// process, may read and write what it has just written.
static inline void narrow_classes(unsigned &owner, unsigned &group, unsigned &others, unsigned group_rights,
                                  bool owner_kept, bool group_kept)
{
    if (!group_kept) {
        others &= group_rights;
        group = 0;
    }
    if (!owner_kept) {
        others &= owner;
        group &= owner;
        owner |= READ_WRITE;
    }
}

static inline unsigned narrowed_mode(unsigned mode, bool owner_kept, bool group_kept)
{
    unsigned owner = mode >> OWNER_SHIFT & CLASS_BITS;
    unsigned group = mode >> GROUP_SHIFT & CLASS_BITS;
    unsigned others = mode & CLASS_BITS;
    narrow_classes(owner, group, others, group, owner_kept, group_kept);
    return (mode & ~PERMISSION_BITS) | owner << OWNER_SHIFT | group << GROUP_SHIFT | others;
}

#ifdef __linux__
static const char ACCESS_ACL[] = "system.posix_acl_access";

// The access ACL's layout (Linux's posix_acl_xattr.h): a 32-bit version,
// then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all
// little-endian.
static const std::size_t ACL_HEADER_BYTES = 4;
static const std::size_t ACL_ENTRY_BYTES = 8;
static const std::size_t ACL_PERMISSIONS_AT = 2;
static const unsigned ACL_USER_OBJ = 0x01;
static const unsigned ACL_GROUP_OBJ = 0x04;
static const unsigned ACL_MASK = 0x10;
static const unsigned ACL_OTHER = 0x20;

static inline unsigned load_le16(const char *p)
{
    return static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8;
}

static inline void store_le16(char *p, unsigned value)
{
    p[0] = static_cast<char>(value & 0xff);
    p[1] = static_cast<char>(value >> 8 & 0xff);
}

// The permissions field of the entry with that tag, or nullptr.
static char *acl_permissions(std::string &acl, unsigned tag)
{
    for (std::size_t at = ACL_HEADER_BYTES; at + ACL_ENTRY_BYTES <= acl.size(); at += ACL_ENTRY_BYTES)
        if (load_le16(&acl[at]) == tag)
            return &acl[at + ACL_PERMISSIONS_AT];
    return nullptr;
}

// The value of the named attribute; ENODATA when there is none.
static int read_attribute(int fd, const char *name, std::string &value)
{
    ssize_t length = fgetxattr(fd, name, nullptr, 0);
    if (length < 0)
        return errno;
    value.assign(static_cast<std::size_t>(length), '\0');
    if (length > 0 && (length = fgetxattr(fd, name, &value[0], value.size())) < 0)
        return errno;
    value.resize(static_cast<std::size_t>(length));
    return 0;
}

static inline bool no_such_attribute(int error) { return error == ENODATA || error == ENOTSUP; }

// A new file takes the folder's default ACL as its own: it goes, so that the
// file carries the old file's ACL or none.
static int drop_access_acl(int fd)
{
    return fremovexattr(fd, ACCESS_ACL) == 0 || no_such_attribute(errno) ? 0 : errno;
}

// Every extended attribute of the old file that this user can read, but the
// access ACL, onto the new one. One that cannot be carried fails the
// replacement, which would otherwise change who may read the file.
// (Without CAP_SYS_ADMIN, trusted.* attributes are not even listed.)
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
        if (std::strcmp(name, ACCESS_ACL) == 0)
            continue;
        std::string value;
        int error = read_attribute(from, name, value);
        if (error != 0)
            return error;
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return errno;
    }
    return 0;
}

// Gives the new file the old one's access ACL, narrowed as narrow_classes
// says where the owner or the group could not be kept; named entries and the
// mask stay as they were. The permission bits of mode become the ones the ACL
// gives. ENODATA when the old file has no ACL.
static int copy_access_acl(int from, int to, bool owner_kept, bool group_kept, unsigned &mode)
{
    std::string acl;
    int error = read_attribute(from, ACCESS_ACL, acl);
    if (error != 0)
        return no_such_attribute(error) ? ENODATA : error;
    char *owner_at = acl_permissions(acl, ACL_USER_OBJ);
    char *group_at = acl_permissions(acl, ACL_GROUP_OBJ);
    char *others_at = acl_permissions(acl, ACL_OTHER);
    char *mask_at = acl_permissions(acl, ACL_MASK);
    if ((acl.size() - ACL_HEADER_BYTES) % ACL_ENTRY_BYTES != 0 || !owner_at || !group_at || !others_at)
        return EINVAL;
    unsigned owner = load_le16(owner_at) & CLASS_BITS;
    unsigned group = load_le16(group_at) & CLASS_BITS;
    unsigned others = load_le16(others_at) & CLASS_BITS;
    unsigned mask = mask_at ? load_le16(mask_at) & CLASS_BITS : CLASS_BITS;
    narrow_classes(owner, group, others, group & mask, owner_kept, group_kept);
    store_le16(owner_at, owner);
    store_le16(group_at, group);
    store_le16(others_at, others);
    if (fsetxattr(to, ACCESS_ACL, acl.data(), acl.size(), 0) != 0)
        return errno;
    mode =
        (mode & ~PERMISSION_BITS) | owner << OWNER_SHIFT | (mask_at ? mask : group) << GROUP_SHIFT | others;
    return 0;
}
#else
static int drop_access_acl(int) { return 0; }
static int copy_attributes(int, int) { return 0; }
static int copy_access_acl(int, int, bool, bool, unsigned &) { return ENODATA; }
#endif

// Called before the file holds a byte, and done so that at no moment may
// anyone open it more widely than the old file allowed: first only its
// owner may (who could always change the old file's mode), with no ACL from
// the folder's default; then the owner and group are set where the process
// may set them, the attributes copied (user.* ones need the owner's write
// right), and last the ACL or the mode gives the final rights in one step.
// The umask plays no part.
int set_permissions(private_file &file)
{
    if (fchmod(file.fd, S_IRUSR | S_IWUSR) != 0)
        return errno;
    int error = drop_access_acl(file.fd);
    if (error != 0)
        return error;
    if (!file.existed)
        return 0;
    bool owner_kept = true;
    bool group_kept = true;
    if (fchown(file.fd, file.owner, file.group) != 0) {
        // Not permitted for a file of another owner: the new file stays
        // ours, and keeps the group if it is one of ours.
        if (errno != EPERM)
            return errno;
        owner_kept = file.owner == geteuid();
        if (fchown(file.fd, static_cast<uid_t>(-1), file.group) != 0) {
            if (errno != EPERM)
                return errno;
            group_kept = false;
        }
    }
    error = copy_attributes(file.previous, file.fd);
    if (error != 0)
        return error;
    unsigned mode = file.mode;
    error = copy_access_acl(file.previous, file.fd, owner_kept, group_kept, mode);
    if (error == ENODATA)
        mode = narrowed_mode(file.mode, owner_kept, group_kept);
    else if (error != 0)
        return error;
    return fchmod(file.fd, mode) == 0 ? 0 : errno;
}

int keep_privileges(private_file &) { return 0; }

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
