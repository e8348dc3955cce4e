#include "private_file.h"

#include "private_file_platform.h"

#include <cerrno>
#include <cstring>

// The temporary file, in the target's folder, is the name given (not a
// link's target), a dot and six characters drawn from the system's random
// source, so that no one can take the names a run will use ahead of it.
static const char NAME_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static const unsigned ALPHABET_SIZE = sizeof NAME_ALPHABET - 1;
static const unsigned RANDOM_CHARACTERS = 6;
static const unsigned NAME_ATTEMPTS = 100;

// 62 does not divide 256: bytes of 248 and above are drawn again, so that
// every character is equally likely.
static int random_suffix(char *suffix)
{
    static const unsigned FAIR_LIMIT = 256 - 256 % ALPHABET_SIZE;
    unsigned filled = 0;
    while (filled < RANDOM_CHARACTERS) {
        unsigned char bytes[RANDOM_CHARACTERS * 2];
        int error = random_bytes(bytes, sizeof bytes);
        if (error != 0)
            return error;
        for (unsigned i = 0; i < sizeof bytes && filled < RANDOM_CHARACTERS; i++)
            if (bytes[i] < FAIR_LIMIT)
                suffix[filled++] = NAME_ALPHABET[bytes[i] % ALPHABET_SIZE];
    }
    return 0;
}

static int create_temporary(private_file &file, const char *name)
{
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; attempt++) {
        char suffix[RANDOM_CHARACTERS];
        error = random_suffix(suffix);
        if (error == 0)
            error = create_exclusive(file, std::string(name) + '.' + std::string(suffix, sizeof suffix));
    }
    // The new header is made next to the old one, or not at all.
    if (file.existed && (error == EACCES || error == EPERM))
        return FOLDER_NOT_WRITABLE;
    return error;
}

int private_file_begin(private_file &file, const char *name, const char *head, std::size_t n)
{
    int error = find_target(name, file);
    if (error == 0 && file.existed)
        error = open_existing(file);
    if (error == 0) {
        hold_signals();
        error = create_temporary(file, name);
    }
    // The temporary file gets its final owner, group and rights while it is
    // still empty, so no one can open it then and read the states later.
    if (error == 0)
        error = set_permissions(file);
    if (error == 0)
        error = write_all(file.fd, head, n);
    if (error != 0)
        defer_signals();
    return error;
}

int private_file_commit(private_file &file, const char *rest, std::size_t n)
{
    int error = write_all(file.fd, rest, n);
    if (error == 0)
        error = keep_privileges(file);
    if (error == 0)
        error = sync_and_close(file);
    // From the rename on, or a failure, the outcome is known, and the run
    // says it before a signal ends it.
    defer_signals();
    if (error == 0)
        error = move_into_place(file);
    if (error == 0)
        close_all(file);
    return error;
}

bool private_file_abandon(private_file &file)
{
    bool removed = remove_temporary(file);
    close_all(file);
    return removed;
}

std::string private_file_leftover(const private_file &file) { return file.shown_folder + file.temporary; }

void private_file_end(private_file &) { release_signals(); }

const char *private_file_error_text(int error)
{
    switch (error) {
    case NOT_A_REGULAR_FILE:
        return "Not a regular file";
    case HARD_LINKED:
        return "Other hard links share it and would keep the old tables; make them symbolic links to it";
    case FOLDER_NOT_WRITABLE:
        return "Its folder does not let you create files; keep it in one that does, and link to it with a symbolic link";
    case PRIVILEGES_NOT_KEPT:
        return "Its set-ID bits or file capabilities cannot be given to a new file";
    case PROCESS_LINK:
        return "Links in /proc are not followed; link to the file's own path instead";
    default:
        return std::strerror(error);
    }
}
