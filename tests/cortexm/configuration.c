/* HMACs under an ARM build that changes what the library may do, one a row
 * of cortexm_test.py's CONFIGURATIONS: messages of each of LENGTHS bytes,
 * at each byte offset from a word address, fed whole, a byte at a time, a
 * block at a time and in pieces of 100, from the states of RFC 4231 test
 * case 2's key "Jefe"; then the self-test. Byte i of a message is
 * i * 167 + 13 (mod 256). Prints
 *   mac LENGTH OFFSET PIECE MAC     the first three in hex; PIECE 0: whole
 *   self-test N
 *   interrupts N M                  with TICK: SysTick's count, and how
 *                                   many of them came in the compression
 *   end
 * and exits through bare_exit. With TICK, SysTick fires every few hundred
 * instructions from the first HMAC to the last, and its handler reaches its
 * data through r9 when the build is position-independent (-fPIC
 * -msingle-pic-base -mpic-register=r9): a canary it does not find there
 * ends the run. With CLOBBER_R9 as well, the control, r9 holds another
 * value for a while under the tick first. */
#include "hmac_sha256.h"

#include "bare.h"

enum { OFFSETS = 4, MAX_LENGTH = 300, HEX_LINE = 128, WHOLE = 0 };
static const uint16_t LENGTHS[] = {0, 1, 55, 56, 63, 64, 65, 100, 127, 128, 129, 192, 200, 255, MAX_LENGTH};
static const uint8_t PIECES[] = {WHOLE, 1, HMAC_SHA256_BLOCK_BYTES, 100};
static const uint32_t INNER[HMAC_SHA256_STATE_WORDS] = {
    0x655da7faUL, 0xcc434b37UL, 0x5a1cd5cbUL, 0x0692ee0eUL, 0xa47a23d3UL, 0x4c3af449UL, 0xdba21ae2UL, 0x78c7500cUL,
};
static const uint32_t OUTER[HMAC_SHA256_STATE_WORDS] = {
    0x0eafe3d5UL, 0x13412e6cUL, 0x6a6a2febUL, 0x2d375accUL, 0x51a4fd47UL, 0x6db095e8UL, 0x23bfa18aUL, 0x52f141d5UL,
};
static const char HEX_DIGITS[] = "0123456789abcdef";


/* No C library here; the library's copies come to these. The volatile
 * keeps GCC from making the loops calls to themselves. */
void *memcpy(void *to, const void *from, size_t n)
{
    volatile uint8_t *t = (volatile uint8_t *)to;
    const uint8_t *f = (const uint8_t *)from;
    while (n--)
        *t++ = *f++;
    return to;
}

void *memset(void *to, int c, size_t n)
{
    volatile uint8_t *t = (volatile uint8_t *)to;
    while (n--)
        *t++ = (uint8_t)c;
    return to;
}

#ifdef TICK
/* SysTick's period in counts of the CPU clock, less one. */
enum { TICK_RELOAD = 3, CLOBBER_TURNS = 20000 };
static const uint32_t CANARY = 0x9e3779b9UL;
static volatile uint32_t canary = 0x9e3779b9UL, ticks, ticks_in_compression;
/* From the linker script: the assembly compressions' sections. */
extern const char __compression_start[], __compression_end[];

void tick(uint32_t pc)
{
    if (canary != CANARY)
        bare_lost_r9();
    ticks++;
    if (pc >= (uint32_t)(uintptr_t)__compression_start && pc < (uint32_t)(uintptr_t)__compression_end)
        ticks_in_compression++;
}
#endif

static char *put_text(char *out, const char *text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

static char *put_hex(char *out, uint32_t value, unsigned digits)
{
    while (digits--)
        *out++ = HEX_DIGITS[(value >> (4 * digits)) & 0xf];
    return out;
}

static void write_line(char *line, char *end)
{
    *end++ = '\n';
    *end = 0;
    bare_write(line);
}

static void hmac_case(uint8_t *message, unsigned length, unsigned offset, unsigned piece)
{
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES];
    char line[HEX_LINE], *p = line;
    unsigned done = 0, i;
    hmac_sha256_start(&ctx, INNER, OUTER);
    while (done < length) {
        unsigned n = piece == WHOLE || length - done < piece ? length - done : piece;
        hmac_sha256_update(&ctx, message + done, n);
        done += n;
    }
    hmac_sha256_finish(&ctx, mac);
    p = put_hex(put_text(p, "mac "), length, 3);
    p = put_hex(put_text(p, " "), offset, 1);
    p = put_hex(put_text(p, " "), piece, 2);
    p = put_text(p, " ");
    for (i = 0; i < HMAC_SHA256_MAC_BYTES; i++)
        p = put_hex(p, mac[i], 2);
    write_line(line, p);
}

int main(void)
{
    /* Words, so that bytes + offset has the alignment offset. */
    static uint32_t words[(MAX_LENGTH + OFFSETS) / 4 + 1];
    uint8_t *bytes = (uint8_t *)words;
    char line[HEX_LINE];
    unsigned l, o, c, i;
#ifdef TICK
    bare_timer_start(TICK_RELOAD);
#ifdef CLOBBER_R9
    bare_clobber_r9(CLOBBER_TURNS);
#endif
#endif
    for (l = 0; l < sizeof LENGTHS / sizeof LENGTHS[0]; l++)
        for (o = 0; o < OFFSETS; o++)
            for (c = 0; c < sizeof PIECES; c++) {
                for (i = 0; i < LENGTHS[l]; i++)
                    bytes[o + i] = (uint8_t)(i * 167 + 13);
                hmac_case(bytes + o, LENGTHS[l], o, PIECES[c]);
            }
    write_line(line, put_hex(put_text(line, "self-test "), (uint32_t)hmac_sha256_self_test(), 1));
#ifdef TICK
    bare_timer_stop();
    write_line(line, put_hex(put_text(put_hex(put_text(line, "interrupts "), ticks, 8), " "), ticks_in_compression, 8));
#endif
    bare_write("end\n");
    return 0;
}
