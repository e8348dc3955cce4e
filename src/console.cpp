#include "console.h"

#include "console_platform.h"
#include "process.h"
#include "wipe.h"

#include <cstring>

static const std::size_t BUFFER_BYTES = 4096;

// The dialogue's own buffers: the report passes through the output one and
// the key through the input one, so both are wiped once used, and kept out
// of swap.
static char output[BUFFER_BYTES];
static std::size_t output_used;
static int output_error;

static unsigned char input[BUFFER_BYTES];
static std::size_t input_next, input_end;
static int input_error;

// The prompt of the Windows command, so that scripts see the same dialogue.
static const char PAUSE_PROMPT[] = "Press any key to continue . . .\n";

// The bytes of one key (an escape sequence, a UTF-8 character) are sent in
// one burst; a byte later than this belongs to the next key.
static const int KEY_BURST_MS = 100;

static void lock_buffers()
{
    static bool locked;
    if (locked)
        return;
    process_lock(output, sizeof output);
    process_lock(input, sizeof input);
    locked = true;
}

void console_flush()
{
    if (output_used > 0 && output_error == 0)
        output_error = console_platform_write(output, output_used);
    wipe(output, output_used);
    output_used = 0;
}

void console_write(const char *text, std::size_t n)
{
    lock_buffers();
    while (n > 0) {
        if (output_used == BUFFER_BYTES)
            console_flush();
        std::size_t room = BUFFER_BYTES - output_used;
        std::size_t k = n < room ? n : room;
        std::memcpy(output + output_used, text, k);
        output_used += k;
        text += k;
        n -= k;
    }
}

void console_print(const char *text) { console_write(text, std::strlen(text)); }

int console_output_error() { return output_error; }

int console_input_error() { return input_error; }

static int next_byte()
{
    if (input_next == input_end) {
        console_flush();
        lock_buffers();
        wipe(input, input_end);
        input_next = input_end = 0;
        long n = console_platform_read(input, BUFFER_BYTES, input_error);
        if (n == CONSOLE_PLATFORM_RESTART)
            return CONSOLE_RESTART;
        if (n < 0)
            return CONSOLE_FAILED;
        if (n == 0)
            return CONSOLE_END;
        input_end = static_cast<std::size_t>(n);
    }
    return input[input_next++];
}

// A CR right before the LF belongs to the line end where the platform says
// so (as in a text-mode stream); every other byte is a byte of the line.
int console_read_byte()
{
    int c = next_byte();
    if (c != '\r' || !CONSOLE_CR_LF_LINES)
        return c;
    if (input_next == input_end) {
        int d = next_byte();
        if (d < 0)
            return d == CONSOLE_FAILED ? d : c;
        input_next--;
    }
    if (input[input_next] != '\n')
        return c;
    input_next++;
    return '\n';
}

void console_discard_input()
{
    wipe(input, input_end);
    input_next = input_end = 0;
}

void console_wipe_taken() { wipe(input, input_next); }

// The next byte of the key being read, if it is here or comes in the same
// burst; otherwise a negative value, and nothing is taken.
static int byte_of_same_key()
{
    if (input_next == input_end && !console_platform_input_within(KEY_BURST_MS))
        return CONSOLE_END;
    return next_byte();
}

static const unsigned char ESCAPE = 0x1b;
static const unsigned char CSI_INTRODUCER = '[';
static const unsigned char SS3_INTRODUCER = 'O';

static inline bool is_final_byte(int c) { return c >= 0x40 && c <= 0x7e; }
static inline bool is_parameter_or_intermediate(int c) { return c >= 0x20 && c <= 0x3f; }
static inline bool is_continuation_byte(int c) { return (c & 0xc0) == 0x80; }

// The continuation bytes a UTF-8 lead byte announces.
static inline unsigned continuation_bytes(int lead)
{
    return lead >= 0xf0 && lead <= 0xf7 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
}

// Takes one key press from the input: one byte; or an escape sequence as
// ECMA-48 frames it (ESC [ parameters, intermediates and a final byte; ESC O
// and a final byte; ESC and one byte); or one UTF-8 character. A byte that
// cannot belong to the key is left where it is, for the dialogue.
static void take_one_key()
{
    int c;
    while ((c = next_byte()) == CONSOLE_RESTART) {
    }
    if (c == ESCAPE) {
        int introducer = byte_of_same_key();
        if (introducer == CSI_INTRODUCER) {
            while ((c = byte_of_same_key()) >= 0 && is_parameter_or_intermediate(c)) {
            }
            if (c >= 0 && !is_final_byte(c))
                input_next--;
        } else if (introducer == SS3_INTRODUCER) {
            c = byte_of_same_key();
            if (c >= 0 && !is_final_byte(c))
                input_next--;
        }
        return;
    }
    for (unsigned left = c >= 0 ? continuation_bytes(c) : 0; left > 0; left--) {
        c = byte_of_same_key();
        if (c < 0)
            return;
        if (!is_continuation_byte(c)) {
            input_next--;
            return;
        }
    }
}

void console_pause()
{
    pause_kind kind = console_platform_pause_begin();
    if (kind == PAUSE_DONE)
        return;
    console_print(PAUSE_PROMPT);
    console_flush();
    if (kind == PAUSE_ONE_KEY) {
        take_one_key();
        console_platform_pause_end();
    }
}
