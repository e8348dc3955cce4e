/* A Cortex-M assembly compression against the C one on random cases
 * (compress_compare.h), on QEMU with semihosting. Build with
 * -DCOMPRESS=the assembly routine and, where the core has one,
 * -DCOMPRESS_MESSAGE=its entry that takes the block from the message,
 * which runs at a message address of each alignment in turn. Prints
 * "frame F" as well: the bytes of stack one call of COMPRESS takes. */
enum { ALIGNMENTS = 4, CASES = 10000, PAINT_BYTES = 512 };

#include "compress_compare.h"

static const uint8_t PAINT = 0xa5;

/* The stack below this frame is painted, the routine called, and the
 * lowest byte it overwrote found. The loops keep to registers, so the
 * painting reaches up to the stack pointer itself. */
static __attribute__((noinline)) unsigned frame_bytes(void)
{
    static struct hmac_sha256 ctx;
    uint8_t *sp, *p;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    for (p = sp - PAINT_BYTES; p < sp; p++)
        *(volatile uint8_t *)p = PAINT;
    COMPRESS(ctx.state, ctx.block);
    for (p = sp - PAINT_BYTES; p < sp && *(volatile uint8_t *)p == PAINT; p++)
        ;
    return (unsigned)(sp - p);
}

int main(void)
{
    compare_compressions();
    printf("frame %u\n", frame_bytes());
    return 0;
}
