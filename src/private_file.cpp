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

// A folder where no new file may be made does not keep a writable header
// from being rewritten.
static inline bool may_write_in_place(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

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
    return error;
}

int private_file_begin(private_file &file, const char *name, const char *head, std::size_t n)
{
    bool shared = false;
    int error = find_target(name, file);
    if (error == 0 && file.existed)
        error = open_existing(file, shared);
    if (error != 0)
        return error;

    hold_signals();
    if (!shared)
        error = create_temporary(file, name);
    if (shared || (error != 0 && file.existed && may_write_in_place(error))) {
        file.in_place = true;
        file.fd = file.previous;
        file.previous = -1;
        // From the truncation on, the file is whole again only once the last
        // write is done.
        defer_signals();
        error = truncate_file(file.fd);
        file.truncated = error == 0;
    } else if (error == 0) {
        // The temporary file gets its final owner, group and rights while it
        // is still empty, so no one can open it then and read the states
        // later.
        error = set_permissions(file);
    }
    if (error == 0)
        error = write_all(file.fd, head, n);
    return error;
}

int private_file_commit(private_file &file, const char *rest, std::size_t n)
{
    int error = write_all(file.fd, rest, n);
    if (error == 0)
        error = sync_and_close(file);
    if (error == 0 && !file.in_place)
        error = move_into_place(file);
    if (error == 0) {
        close_all(file);
        release_signals();
    }
    return error;
}

bool private_file_abandon(private_file &file)
{
    bool removed = remove_temporary(file);
    close_all(file);
    release_signals();
    return removed;
}

std::string private_file_leftover(const private_file &file) { return file.shown_folder + file.temporary; }

const char *private_file_error_text(int error)
{
    return error == NOT_A_REGULAR_FILE ? "Not a regular file" : std::strerror(error);
}
