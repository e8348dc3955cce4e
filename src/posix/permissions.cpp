// Who may open the new header on POSIX systems: its owner, group and mode,
// its access ACL and other extended attributes, and its set-ID bits and
// file capabilities, all from the old file, never wider at any moment.

#include "private_file_platform.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

// The permission bits of one class (owner, group, others) in a mode.
static const unsigned CLASS_BITS = 07;
static const unsigned OWNER_SHIFT = 6;
static const unsigned GROUP_SHIFT = 3;
static const unsigned PERMISSION_BITS = 0777;
static const unsigned READ_WRITE = 06;
// A write clears these, as a change of owner does: they are set last.
static const unsigned SET_ID_BITS = S_ISUID | S_ISGID;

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
static const char CAPABILITY[] = "security.capability";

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

// The old access ACL, narrowed as narrow_classes says where the owner or the
// group could not be kept; named entries and the mask stay as they were.
// The permission bits of mode become the ones the ACL gives.
static int narrow_access_acl(std::string &acl, bool owner_kept, bool group_kept, unsigned &mode)
{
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
    mode =
        (mode & ~PERMISSION_BITS) | owner << OWNER_SHIFT | (mask_at ? mask : group) << GROUP_SHIFT | others;
    return 0;
}

// Every extended attribute of the old file that this user can read onto the
// new one, in the old file's order, which is the order they fit in where the
// space for them is nearly full; the access ACL among them, narrowed. File
// capabilities wait for keep_privileges. One that cannot be carried fails
// the replacement, which would otherwise change who may read the file.
// (Without CAP_SYS_ADMIN, trusted.* attributes are not even listed.) mode
// becomes the ACL's, if there is one.
static int copy_attributes(int from, int to, bool owner_kept, bool group_kept, unsigned &mode)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    std::string names(static_cast<std::size_t>(size), '\0');
    if (size > 0 && (size = flistxattr(from, &names[0], names.size())) < 0)
        return errno;
    names.resize(static_cast<std::size_t>(size));
    bool has_acl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char *name = &names[at];
        if (std::strcmp(name, CAPABILITY) == 0)
            continue;
        std::string value;
        int error = read_attribute(from, name, value);
        if (error == 0 && std::strcmp(name, ACCESS_ACL) == 0) {
            has_acl = true;
            error = narrow_access_acl(value, owner_kept, group_kept, mode);
        }
        if (error != 0)
            return error;
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return errno;
    }
    if (!has_acl)
        mode = narrowed_mode(mode, owner_kept, group_kept);
    return 0;
}

// Root may set file capabilities; a user who may not cannot keep them.
static int keep_capabilities(int from, int to)
{
    std::string value;
    int error = read_attribute(from, CAPABILITY, value);
    if (no_such_attribute(error))
        return 0;
    if (error == 0 && fsetxattr(to, CAPABILITY, value.data(), value.size(), 0) != 0)
        error = errno == EPERM ? PRIVILEGES_NOT_KEPT : errno;
    return error;
}
#else
static int drop_access_acl(int) { return 0; }
static int copy_attributes(int, int, bool owner_kept, bool group_kept, unsigned &mode)
{
    mode = narrowed_mode(mode, owner_kept, group_kept);
    return 0;
}
static int keep_capabilities(int, int) { return 0; }
#endif

// Called before the file holds a byte, and done so that at no moment may
// anyone open it more widely than the old file allowed: first only its
// owner may (who could always change the old file's mode), with no ACL from
// the folder's default; then the owner and group are set where the process
// may set them, the attributes copied (user.* ones need the owner's write
// right, which the ACL, if any, keeps for this process) and last the mode
// gives the final rights. The umask plays no part. file.mode becomes the new
// file's mode.
int set_permissions(private_file &file)
{
    if (fchmod(file.fd, S_IRUSR | S_IWUSR) != 0)
        return errno;
    int error = drop_access_acl(file.fd);
    if (error != 0 || !file.existed)
        return error;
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
    // A set-ID bit stands for the old owner or group: it is not given to
    // another.
    if (((file.mode & S_ISUID) && !owner_kept) || ((file.mode & S_ISGID) && !group_kept))
        return PRIVILEGES_NOT_KEPT;
    error = copy_attributes(file.previous, file.fd, owner_kept, group_kept, file.mode);
    if (error != 0)
        return error;
    return fchmod(file.fd, file.mode & ~SET_ID_BITS) == 0 ? 0 : errno;
}

// After the last write: a write by a process without CAP_FSETID clears the
// set-ID bits, and any write clears file capabilities. The kernel drops a
// set-group-ID bit silently where this process may not set it, so the
// mode is looked at again.
int keep_privileges(private_file &file)
{
    if (!file.existed)
        return 0;
    if (file.mode & SET_ID_BITS) {
        struct stat st = {};
        if (fchmod(file.fd, file.mode) != 0 || fstat(file.fd, &st) != 0)
            return errno;
        if ((st.st_mode & 07777) != file.mode)
            return PRIVILEGES_NOT_KEPT;
    }
    return keep_capabilities(file.previous, file.fd);
}
