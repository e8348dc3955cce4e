#ifndef POSIX_SIGNALS_H
#define POSIX_SIGNALS_H

#include <csignal>

// The one place on POSIX where the tool sets what signals do. Two things
// must be undone before a signal ends the process: the terminal's changed
// settings and the header's temporary file. One handler catches every
// signal that ends or stops the process, from the start; it undoes what is
// pending and then lets the signal take its usual effect. A signal the
// process was started to ignore stays ignored.

// Before the first byte is read: SIGXFSZ is ignored, so that a file size
// limit is an error of the write that meets it, and the rest are caught.
void signals_catch();

// While the terminal is changed: before a signal stops or ends the process,
// put_back runs; when the process continues after a stop, take_again runs.
// Both run in the handler, so they make only async-signal-safe calls.
void signals_guard_terminal(void (*put_back)(), void (*take_again)());
// Ends that guard; called with every signal blocked.
void signals_end_terminal_guard();

// The temporary file that a signal must remove before it ends the process,
// named from its folder's descriptor; set and cleared with every signal
// blocked, in the same breath as the file appears or goes.
void signals_track_file(int folder, const char *name);
void signals_forget_file();

// Blocks every signal, for a step that a handler must not cut in two.
sigset_t signals_block_all();
void signals_restore(const sigset_t &previous);

#endif
