// The header's replacement on POSIX systems: the old file, the temporary
// file and the rename, all named from the descriptor of the folder that
// links.cpp found, so that every call names the same folder.

#include "private_file_platform.h"
#include "signals.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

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

// The name is given to the signal handler in the same breath as the file
// appears.
int create_exclusive(private_file &file, const std::string &name)
{
    if (name.size() > NAME_MAX)
        return ENAMETOOLONG;
    sigset_t previous = signals_block_all();
    file.fd = openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
    int error = file.fd < 0 ? errno : 0;
    if (error == 0) {
        signals_track_file(file.folder, name.c_str());
        file.temporary = name;
    }
    signals_restore(previous);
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
// sync says. Signals wait meanwhile (defer_signals).
int move_into_place(private_file &file)
{
    if (renameat(file.folder, file.temporary.c_str(), file.folder, file.target.c_str()) != 0)
        return errno;
    signals_forget_file();
    file.temporary.clear();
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
    sigset_t previous = signals_block_all();
    bool removed = unlinkat(file.folder, file.temporary.c_str(), 0) == 0 || errno == ENOENT;
    signals_forget_file();
    signals_restore(previous);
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
