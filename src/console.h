#ifndef CONSOLE_H
#define CONSOLE_H

#include <cstddef>

// Standard input and output as the dialogue needs them: bytes in and out
// through the descriptors, every error reported rather than thrown, and no
// copy of a secret left in a buffer once it has been used.

static const int CONSOLE_END = -1;
static const int CONSOLE_FAILED = -2;
// The hidden entry was stopped (Ctrl-Z), and the terminal threw away what
// had been typed of the line: it starts over.
static const int CONSOLE_RESTART = -3;

// Queues bytes for standard output. A failed write is remembered, and
// nothing more is written after it.
void console_write(const char *text, std::size_t n);
void console_print(const char *text);

// Writes out what is queued and wipes the queue.
void console_flush();

// 0, or the error of the first write to standard output that failed.
int console_output_error();

// The next byte of standard input, CONSOLE_END at its end, or CONSOLE_FAILED
// when reading failed (console_input_error() tells why), or CONSOLE_RESTART
// during hidden entry. Output is flushed before the tool waits for input.
// Input that is not ready yet is waited for.
int console_read_byte();
int console_input_error();

// Wipes and forgets what has been read ahead.
void console_discard_input();

// Wipes the bytes already taken from the input (a key line among them), so
// they do not wait in the buffer for the next read; what was read ahead
// stays.
void console_wipe_taken();

// Waits for one key press, as the Windows "pause" command does: one byte, one
// escape sequence or one UTF-8 character; what was typed after it stays for
// the dialogue. When standard input is not a terminal it prints the same
// prompt and returns at once, so scripted input stays aligned with the
// dialogue.
void console_pause();

// Turns off terminal echo while a secret line is typed. Returns whether it did
// anything: it does nothing when standard input is not a terminal. A stop
// while it is off makes the next read give CONSOLE_RESTART.
bool console_hide_input();

// Undoes console_hide_input and shows the newline the terminal did not echo,
// on that terminal.
void console_show_input(bool hidden);

#endif
