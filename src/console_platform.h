#ifndef CONSOLE_PLATFORM_H
#define CONSOLE_PLATFORM_H

#include <cstddef>

// What each platform's console file gives the portable console code.

// Writes all of bytes to standard output; returns 0 or the error.
int console_platform_write(const char *bytes, std::size_t n);

// Reads into bytes: the number of bytes read, 0 at the end of input, -1 with
// the error in error, or CONSOLE_PLATFORM_RESTART when a stop (Ctrl-Z) of
// the hidden entry has thrown its typed bytes away.
static const long CONSOLE_PLATFORM_RESTART = -2;
long console_platform_read(unsigned char *bytes, std::size_t n, int &error);

// Whether a CR right before an LF belongs to the line end.
extern const bool CONSOLE_CR_LF_LINES;

// How the platform waits for a key: it has done it already (the Windows
// command interpreter, with its own prompt); or standard input is no
// terminal, so the prompt is shown and the run goes on; or the terminal is
// now in single-key mode, and console_platform_pause_end undoes that.
enum pause_kind { PAUSE_DONE, PAUSE_PROMPT_ONLY, PAUSE_ONE_KEY };
pause_kind console_platform_pause_begin();
void console_platform_pause_end();

// Whether input arrives within the given milliseconds, for the bytes of one
// key that come in one burst.
bool console_platform_input_within(int milliseconds);

#endif
