/* Standard input, output and error for picolibc's stdio on QEMU's
 * semihosting, read and written in blocks. picolibc's own semihosting
 * streams take one trap per character, and its standard input asks for a
 * console that QEMU gives only in place of the host's standard input.
 * QEMU maps a semihosting open of ":tt" to the host's standard input,
 * output or error by the open mode: "r" (0), "w" (4) and "a" (8). */
#include <semihost.h>
#include <stdio.h>

enum { BLOCK = 512, MODE_READ = 0, MODE_WRITE = 4, MODE_APPEND = 8, NOT_OPEN = -2 };

struct channel {
    int handle, mode;
    size_t used, filled;
    char buffer[BLOCK];
};

static struct channel input = {NOT_OPEN, MODE_READ, 0, 0, {0}};
static struct channel output = {NOT_OPEN, MODE_WRITE, 0, 0, {0}};
static struct channel errors = {NOT_OPEN, MODE_APPEND, 0, 0, {0}};

static int opened(struct channel *c)
{
    if (c->handle == NOT_OPEN)
        c->handle = sys_semihost_open(":tt", c->mode);
    return c->handle >= 0;
}

static int flush_channel(struct channel *c)
{
    if (c->used > 0 && opened(c))
        sys_semihost_write(c->handle, c->buffer, c->used);
    c->used = 0;
    return 0;
}

/* Lines go out whole, so that output and errors do not mix mid-line. */
static int put(char ch, struct channel *c)
{
    c->buffer[c->used++] = ch;
    if (ch == '\n' || c->used == BLOCK)
        flush_channel(c);
    return (unsigned char)ch;
}

static int put_output(char ch, FILE *f)
{
    (void)f;
    return put(ch, &output);
}

static int put_error(char ch, FILE *f)
{
    (void)f;
    return put(ch, &errors);
}

static int flush_output(FILE *f)
{
    (void)f;
    return flush_channel(&output);
}

static int flush_errors(FILE *f)
{
    (void)f;
    return flush_channel(&errors);
}

/* SYS_READ answers with the count of bytes it did not read. */
static int get_input(FILE *f)
{
    (void)f;
    if (input.used == input.filled) {
        if (!opened(&input))
            return _FDEV_ERR;
        input.filled = BLOCK - sys_semihost_read(input.handle, input.buffer, BLOCK);
        input.used = 0;
        if (input.filled == 0)
            return _FDEV_EOF;
    }
    return (unsigned char)input.buffer[input.used++];
}

static FILE stdin_file = FDEV_SETUP_STREAM(NULL, get_input, NULL, _FDEV_SETUP_READ);
static FILE stdout_file = FDEV_SETUP_STREAM(put_output, NULL, flush_output, _FDEV_SETUP_WRITE);
static FILE stderr_file = FDEV_SETUP_STREAM(put_error, NULL, flush_errors, _FDEV_SETUP_WRITE);

FILE *const stdin = &stdin_file;
FILE *const stdout = &stdout_file;
FILE *const stderr = &stderr_file;
