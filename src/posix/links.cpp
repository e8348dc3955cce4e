// Finding the header on POSIX systems: the name is resolved one component
// at a time, through descriptors of its folders, with the rules for links
// (and for files in shared sticky folders) all here. No path is ever joined
// from the links' texts, and every later call names the folder found.

#include "private_file_platform.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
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

static inline bool sticky_and_shared(const struct stat &folder)
{
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWGRP | S_IWOTH));
}

// As the kernel's fs.protected_symlinks and fs.protected_regular=2 have it,
// whatever they are set to: in a sticky folder that others may write (its
// group or anyone), only a link or a file of this user or of the folder's
// owner is followed or written, so no one can point another user's writes
// elsewhere or catch them in a file of their own.
static int check_sticky_owner(int folder_fd, const struct stat &entry)
{
    struct stat folder = {};
    if (fstat(folder_fd, &folder) != 0)
        return errno;
    if (sticky_and_shared(folder) && entry.st_uid != geteuid() && entry.st_uid != folder.st_uid)
        return EACCES;
    return 0;
}

// The links of /proc (a process's root, cwd and descriptors) lead where
// the process's own view of the system leads, which their text does not
// say: another mount namespace, a deleted file, a folder too deep to name.
// None is followed.
static int check_not_process_link(int folder_fd)
{
#ifdef __linux__
    static const long PROC_SUPER_MAGIC = 0x9fa0;
    struct statfs fs = {};
    if (fstatfs(folder_fd, &fs) != 0)
        return errno;
    if (fs.f_type == PROC_SUPER_MAGIC)
        return PROCESS_LINK;
#else
    (void)folder_fd;
#endif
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

// O_NOFOLLOW: a folder that became a link after it was looked at is not
// entered.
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
            int error = check_not_process_link(file.folder);
            if (error == 0)
                error = check_sticky_owner(file.folder, st);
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
