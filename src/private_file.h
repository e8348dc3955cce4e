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
// could not be kept; the set-ID bits and file capabilities, which the
// kernel clears on a write, follow the last write. Or the replacement
// fails. So it is never readable by more than the old one, at any moment.
//
// There is no other way to write: a target with other hard links, or in a
// folder where no new file may be made, is refused. A signal that would end
// the run first removes the temporary file; once the outcome is known (the
// rename begun, or a failure), it waits until private_file_end.
struct private_file {
    int fd = -1;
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

// Errors of the replacement's own, beside the system's error numbers.
// A target that exists but is no regular file (a FIFO, a device, a
// socket): it is reported, never opened.
static const int NOT_A_REGULAR_FILE = -1;
// The target has other names, which a rename would leave with the old
// contents.
static const int HARD_LINKED = -2;
// No new file may be made in the target's folder.
static const int FOLDER_NOT_WRITABLE = -3;
// The target's set-ID bits or file capabilities cannot be given to the new
// file.
static const int PRIVILEGES_NOT_KEPT = -4;
// The name leads through a link of the system's process file system,
// which the kernel follows by what it stands for, not by its text.
static const int PROCESS_LINK = -5;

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

// The run has said what became of the file: a signal that waited for that
// takes its usual effect now.
void private_file_end(private_file &file);

// The reason for an error of the functions above, for a message.
const char *private_file_error_text(int error);

#endif
