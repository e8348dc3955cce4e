/* hmac_sha256_rv32.S against the C compression on random cases
 * (compress_compare.h). The entry that takes the block from the message
 * runs at a message address of each alignment in turn where the form
 * takes any (the RV32I form), at a word-aligned one where it loads words
 * (the rotate forms).
 *
 * Built with UNALIGNED_CONTROL for a rotate form: its word-loading entry
 * at every alignment, a hundred cases, the control of the check that the
 * assembly makes no misaligned access (QEMU emulates them, so the answers
 * may still be right). */
#if defined(UNALIGNED_CONTROL)
enum { ALIGNMENTS = 4, CASES = 100 };
#define COMPRESS_MESSAGE hmac_sha256_compress_message_aligned_rv32
#elif defined(__riscv_zbb) || defined(__riscv_zbkb)
enum { ALIGNMENTS = 1, CASES = 10000 };
#define COMPRESS_MESSAGE hmac_sha256_compress_message_aligned_rv32
#else
enum { ALIGNMENTS = 4, CASES = 10000 };
#define COMPRESS_MESSAGE hmac_sha256_compress_message_rv32
#endif
#define COMPRESS hmac_sha256_compress_rv32

#include "compress_compare.h"

int main(void)
{
    compare_compressions();
    return 0;
}
