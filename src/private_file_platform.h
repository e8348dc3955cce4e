#ifndef PRIVATE_FILE_PLATFORM_H
#define PRIVATE_FILE_PLATFORM_H

#include "private_file.h"

// What each platform's files give the portable replacement logic. Those that
// return int return 0 or an error.

// Finds the file that name stands for (following links), which need not
// exist yet; sets file.target, file.folder, file.shown_folder, file.existed.
int find_target(const char *name, private_file &file);

// Opens the existing target for writing, without truncating it, into
// file.previous; HARD_LINKED when other names share it.
int open_existing(private_file &file);

// Fills bytes from the system's random source.
int random_bytes(unsigned char *bytes, std::size_t n);

// Creates the temporary file of that name in the target's folder,
// exclusively and private to its owner, into file.fd and file.temporary.
// EEXIST when the name is taken.
int create_exclusive(private_file &file, const std::string &name);

int write_all(int fd, const char *bytes, std::size_t n);

// Gives the still empty temporary file the old file's owner, group,
// attributes and rights, or narrower ones where the owner or group cannot be
// kept, without ever allowing more on the way (a new file's mode is 0600).
int set_permissions(private_file &file);

// After the last write, which cleared them: the old file's set-ID bits and
// file capabilities, or PRIVILEGES_NOT_KEPT.
int keep_privileges(private_file &file);

int sync_and_close(private_file &file);

// Renames the temporary file over the target; a failed sync of the folder
// afterwards goes to file.folder_sync_error.
int move_into_place(private_file &file);

// Closes the file being written, and removes it if it is the temporary
// one; false when that is still there.
bool remove_temporary(private_file &file);

// Closes the old file and the folder, where they are open.
void close_all(private_file &file);

// From now on until release_signals, a signal that ends the run first
// removes the temporary file.
void hold_signals();
// From now on until release_signals, such a signal waits.
void defer_signals();
void release_signals();

#endif
