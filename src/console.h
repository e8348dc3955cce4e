#ifndef CONSOLE_H
#define CONSOLE_H

// The few things the dialogue needs from the console and the file system that
// standard C++ does not offer the same way on every platform.

// Waits for one key press, as the Windows "pause" command does. When standard
// input is not a terminal it prints the same prompt and returns at once, so
// scripted input stays aligned with the dialogue.
void console_pause();

// Turns off terminal echo while a secret line is typed. Returns whether it did
// anything: it does nothing when standard input is not a terminal.
bool console_hide_input();

// Undoes console_hide_input and prints the newline the terminal did not echo.
void console_show_input(bool hidden);

// Creates the file, empty and readable and writable by its owner only, if no
// file of that name exists (also through a link to a missing file). Returns
// whether this call created a file under that very name.
bool create_private_file(const char *name);

#endif
