#ifndef PRIVATE_FILE_H
#define PRIVATE_FILE_H

#include <cstddef>
#include <string>

// Replaces a file of secrets whole or not at all. The new contents go into a
// private temporary file next to the target (the target of a link, if the
// name is one), which is flushed to disk and renamed over the target only
// once it is complete; until then the old file stays as it was. Before it
// holds a byte, the new file gets the old one's owner and group where the
// process may set them, its readable extended attributes and exactly its
// access ACL (or none), and its mode, narrowed where the owner or group
// could not be kept; or the replacement fails. So it is never readable by
// more than the old one, at any moment.
//
// Two cases write the target in place instead, as an editor's safe save
// does: a target with several hard links, which would otherwise keep the old
// contents under the other names, and a writable target in a folder where no
// new file can be made. The catchable signals that end a run wait from the
// truncation until the new contents are whole.
struct private_file {
    int fd = -1;
    bool in_place = false;
    // An in-place target has been truncated: its old contents are gone.
    bool truncated = false;
    bool existed = false;
    // The target is in place, but syncing its folder failed with this error:
    // the rename may not survive a power cut.
    int folder_sync_error = 0;
    // The platform's own: the old file, kept open to copy its attributes;
    // the target's folder and name in it; and the temporary file's name.
    int previous = -1;
    int folder = -1;
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    std::string target;
    std::string temporary;
    // The folder as the operator would name it ("" for the current one),
    // for messages.
    std::string shown_folder;
};

// The error for a target that exists but is no regular file (a FIFO, a
// device, a socket): it is reported, never opened.
static const int NOT_A_REGULAR_FILE = -1;

// Starts replacing name with head, which the file holds from now on. Returns
// 0 or the error; after an error, private_file_abandon tidies up.
int private_file_begin(private_file &file, const char *name, const char *head, std::size_t n);

// Appends the rest, and puts the file in the target's place. Returns 0 or
// the error; after an error, private_file_abandon tidies up. On 0, see
// folder_sync_error.
int private_file_commit(private_file &file, const char *rest, std::size_t n);

// Gives up: closes the file and removes the temporary one. Returns false when
// a file that holds part of the contents could not be removed; its name, as
// the operator would give it, is then private_file_leftover(file).
bool private_file_abandon(private_file &file);
std::string private_file_leftover(const private_file &file);

// The reason for an error of the functions above, for a message.
const char *private_file_error_text(int error);

#endif
