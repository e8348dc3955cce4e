/* SHA-256 compression (FIPS 180-4, 6.2.2) for the 8-bit AVR cores with the
 * full register file, movw and lpm Rd, Z+.
 *
 *   void hmac_sha256_compress_avr(uint32_t state[8], uint32_t block[16]);
 *   void hmac_sha256_compress_message_avr(uint32_t state[8], uint32_t block[16],
 *                                         const uint8_t message[64]);
 *
 * Arguments: r25:r24 state, the chaining value as eight little-endian words;
 * r23:r22 block, the 64 message bytes as they arrived (each word big-endian);
 * the second entry reads them from r21:r20 instead, where they arrived, and
 * the block is only written. Both lie in struct
 * hmac_sha256, which gives the routine room of its own: the 8 words before
 * state are its working space, and the 2 words before block and the one
 * after it extend the schedule ring. The block is left holding W[48..63],
 * in ring order.
 *
 * avr-gcc's convention is kept: r18-r27, r30 and r31 are used freely;
 * r2-r17 and r28-r29 are saved and restored; r1 stays zero. r0 (avr-gcc's
 * __tmp_reg__, which an interrupt handler may use without saving) is not
 * used at all: the round number is read off the K pointer. No branch and no
 * address depends on the state or the message, only on the round number.
 *
 * Figures on the ATmega328P, as tests/avr_test.py measures them and
 * scripts/figures writes them here: 19,969 cycles a 64-byte update (the
 * call and the C of update included), the same for every state and block;
 * 1,328 bytes of flash with K and the wipe and table copy; 56 bytes of
 * stack for one compression (18 saved registers, one more, RAMPZ, on the
 * parts with more than 64 KiB of flash, the return address, the entry
 * state and the block's address).
 *
 * How it goes:
 * - a..h stay where they are in memory and only the new a and e are
 *   written: the round's view of them, Y, moves down one word a round
 *   (st -Y stores the new a) through the 16 words made of the working
 *   space and the state. After eight rounds Y jumps back up by eight
 *   words; rounds 4 to 7 of every eight also write their a and e 32 bytes
 *   higher, so the words there are already the ones the view finds after
 *   the jump. Which rounds those are the K pointer tells.
 * - a, e and (a ^ b) of the previous round stay in registers, and so do
 *   three bytes of g, which are the next round's h.
 * - Rotations by 8, 16 and 24 bits are a choice of registers; what is left
 *   is at most three one-bit steps per sigma, where two rotations that end
 *   in the same direction share them.
 * - After every sixteen rounds the next sixteen schedule words are computed
 *   into the block. With the source's last two words copied below the
 *   block and the new W[16] above it, one pointer moves up the block a
 *   word a step, reading W[t-2] and writing W[t]; a second reads W[t-15]
 *   from the source (the message, the first time, from the second entry;
 *   the block after that), and goes to the word above the block for the
 *   last step; a third reads W[t-7], from slot 9 of the source and from
 *   the block's new slot 0 after seven steps; and each step hands the next
 *   its W[t-16] in registers. So a block from the message is read where
 *   it lies, with no copy first.
 * - K stays in flash, in .progmem.gcc*, which avr-libc's linker scripts
 *   place right after the vectors, ahead of the program's own PROGMEM data.
 *   That keeps it low as a rule, but other .progmem.gcc_* data linked first
 *   (a font, say) can push it above 64 KiB, beyond lpm: so on the parts
 *   with more flash it is read with elpm through RAMPZ, which costs what
 *   lpm does, and RAMPZ is given back as it was. */

#include "hmac_sha256.h"

#ifdef HMAC_SHA256_AVR_ASSEMBLY

#include <avr/io.h>

#define ZERO r1

/* The XMEGA parts with more than 64 KiB of data space extend ld and st
 * through Z by RAMPZ as well: there the schedule, which works through Z,
 * runs with RAMPZ zero. */
#if defined(__AVR_HAVE_ELPM__) && defined(__AVR_HAVE_RAMPD__)
#define RAMPZ_EXTENDS_DATA 1
#endif

/* e, a, and b ^ c carried over as the next round's (a ^ b). */
#define E0 r2
#define E1 r3
#define E2 r4
#define E3 r5
#define A0 r6
#define A1 r7
#define A2 r8
#define A3 r9
#define BC0 r10
#define BC1 r11
#define BC2 r12
#define BC3 r13
/* T1, then T1 + Maj; in the schedule, the new word. */
#define S0 r14
#define S1 r15
#define S2 r16
#define S3 r17
/* Scratch, all in r16..r31 for andi and ldi. In the rounds U1..U3 carry
 * bytes 1 to 3 of g into the next round, where they are h's, and U0 is the
 * one scratch byte. */
#define T0 r18
#define T1 r19
#define T2 r20
#define T3 r21
#define U0 r22
#define U1 r23
#define U2 r24
#define U3 r25
/* In the schedule: the saved K pointer, the step counter, and N, the next
 * step's W[t-16], which this step reads as W[t-15]. */
#define KPTR r6
#define STEPS r3
#define N0 r4
#define N1 r5
#define N2 r8
#define N3 r9

/* Offsets from Y, which points at a; the new a goes below it. */
#define VAR_A 0
#define VAR_B 4
#define VAR_C 8
#define VAR_D 12
#define VAR_E 16
#define VAR_F 20
#define VAR_G 24
#define VAR_H 28
#define MIRROR 32

/* Offsets from Z in a schedule step, which starts with Z at W[t-2] and
 * reads it with post-increment: from W[t-1]. Ring words are big-endian:
 * the least significant byte is at offset 3. */
#define W_T16 4
#define W_T15 8

/* elpm Rd, Z+ steps through RAMPZ:Z, so K may straddle a 64 KiB line. */
#ifdef __AVR_HAVE_ELPM__
#define READ_K elpm
#else
#define READ_K lpm
#endif

/* One-bit rotations of the 32-bit value in four registers, least
 * significant first; the right ones carry through tmp. */
.macro rotl1 b0, b1, b2, b3
    lsl \b0
    rol \b1
    rol \b2
    rol \b3
    adc \b0, ZERO
.endm

.macro rotr1 b0, b1, b2, b3, tmp
    mov \tmp, \b0
    lsr \tmp
    ror \b3
    ror \b2
    ror \b1
    ror \b0
.endm

.macro rotr2 b0, b1, b2, b3, tmp
    mov \tmp, \b0
    lsr \tmp
    ror \b3
    ror \b2
    ror \b1
    ror \b0
    lsr \tmp
    ror \b3
    ror \b2
    ror \b1
    ror \b0
.endm

    /* Step 4 for the word at Y+at: the saved word, read upwards from its
     * byte 3 through X and wiped, added in. */
.macro add_saved_word at
    ld T3, X
    st X+, ZERO
    ld T2, X
    st X+, ZERO
    ld T1, X
    st X+, ZERO
    ld T0, X
    st X+, ZERO
    ldd U0, Y+\at+0
    add U0, T0
    std Y+\at+0, U0
    ldd U0, Y+\at+1
    adc U0, T1
    std Y+\at+1, U0
    ldd U0, Y+\at+2
    adc U0, T2
    std Y+\at+2, U0
    ldd U0, Y+\at+3
    adc U0, T3
    std Y+\at+3, U0
.endm

    /* 4 bytes short of a 32-byte line, so that after round t bits 2 to 4 of
     * Z's low byte are t modulo 8. */
    .section .progmem.gcc_sha256, "a", @progbits
    .p2align 5
    .skip 28
    .type K, @object
K:
    .long 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5
    .long 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174
    .long 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da
    .long 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967
    .long 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85
    .long 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070
    .long 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3
    .long 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
    .size K, . - K

    .text
    /* void hmac_sha256_wipe_avr(void *p, size_t n): n zero bytes from p,
     * four a pass, 3 cycles a byte; what the C makes of a loop of volatile
     * stores costs the AVR more than twice that. */
    .global hmac_sha256_wipe_avr
    .type hmac_sha256_wipe_avr, @function
hmac_sha256_wipe_avr:
    movw r26, r24
    movw r30, r22
    lsr r31
    ror r30
    lsr r31
    ror r30
    andi r22, 3
    rjmp 2f
1:  st X+, ZERO
    st X+, ZERO
    st X+, ZERO
    st X+, ZERO
2:  sbiw r30, 1
    brcc 1b
    rjmp 4f
3:  st X+, ZERO
4:  subi r22, 1
    brcc 3b
    ret
    .size hmac_sha256_wipe_avr, . - hmac_sha256_wipe_avr

    /* void hmac_sha256_copy_state_avr(uint32_t to[8], table_address from):
     * a state table's 32 bytes from flash, 5 cycles a byte. Where there is
     * elpm, from is the table's 24-bit address, and RAMPZ is left at its
     * top byte, for the caller to give back. */
    .global hmac_sha256_copy_state_avr
    .type hmac_sha256_copy_state_avr, @function
hmac_sha256_copy_state_avr:
    movw r26, r24
#ifdef __AVR_HAVE_ELPM__
    movw r30, r20
    out _SFR_IO_ADDR(RAMPZ), r22
#else
    movw r30, r22
#endif
    ldi r18, 8
1:  .rept 4
    READ_K r19, Z+
    st X+, r19
    .endr
    dec r18
    brne 1b
    ret
    .size hmac_sha256_copy_state_avr, . - hmac_sha256_copy_state_avr

    /* The block's own words are the message; the second entry reads the
     * message's where they arrived, in the first sixteen rounds and the
     * first schedule, which writes the block. */
    .global hmac_sha256_compress_avr
    .type hmac_sha256_compress_avr, @function
    .global hmac_sha256_compress_message_avr
    .type hmac_sha256_compress_message_avr, @function
hmac_sha256_compress_avr:
    movw r20, r22
hmac_sha256_compress_message_avr:
    push r2
    push r3
    push r4
    push r5
    push r6
    push r7
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    push r16
    push r17
    push r28
    push r29
#ifdef __AVR_HAVE_ELPM__
    in T0, _SFR_IO_ADDR(RAMPZ)
    push T0
    ldi T0, hh8(K)
    out _SFR_IO_ADDR(RAMPZ), T0
#endif
    movw r26, r20               /* X: the message words, in order */
    movw r28, r24

    /* The entry state, for step 4, goes on the stack in memory order, so
     * that it reads back upwards from word 7, byte 3. */
    ldi T0, 4
1:  .rept 8
    ld T1, Y+
    push T1
    .endr
    dec T0
    brne 1b
    /* The block's address, for the first schedule. */
    push r22
    push r23
    sbiw r28, 32                /* Y at a = the state's word 0 */

    ldd BC0, Y+VAR_B+0
    ldd T0, Y+VAR_C+0
    eor BC0, T0
    ldd BC1, Y+VAR_B+1
    ldd T0, Y+VAR_C+1
    eor BC1, T0
    ldd BC2, Y+VAR_B+2
    ldd T0, Y+VAR_C+2
    eor BC2, T0
    ldd BC3, Y+VAR_B+3
    ldd T0, Y+VAR_C+3
    eor BC3, T0
    ldi r30, lo8(K)
    ldi r31, hi8(K)

load_a_e:
    ldd A0, Y+VAR_A+0
    ldd A1, Y+VAR_A+1
    ldd A2, Y+VAR_A+2
    ldd A3, Y+VAR_A+3
    ldd E0, Y+VAR_E+0
    ldd E1, Y+VAR_E+1
    ldd E2, Y+VAR_E+2
    ldd E3, Y+VAR_E+3
    ldd U1, Y+VAR_H+1
    ldd U2, Y+VAR_H+2
    ldd U3, Y+VAR_H+3

round:
    /* S = W[t] + h + K[t]: the part that does not wait for e. */
    ld S3, X+
    ld S2, X+
    ld S1, X+
    ld S0, X+
    ldd U0, Y+VAR_H+0
    add S0, U0
    adc S1, U1
    adc S2, U2
    adc S3, U3
    READ_K T0, Z+
    READ_K T1, Z+
    READ_K T2, Z+
    READ_K T3, Z+
    add S0, T0
    adc S1, T1
    adc S2, T2
    adc S3, T3

    /* S += Ch(e, f, g) = g ^ (e & (f ^ g)); and, eor and ld leave the
     * carry alone. g's bytes 1 to 3 stay in U1..U3. */
    ldd T0, Y+VAR_F+0
    ldd U0, Y+VAR_G+0
    eor T0, U0
    and T0, E0
    eor T0, U0
    add S0, T0
    ldd T1, Y+VAR_F+1
    ldd U1, Y+VAR_G+1
    eor T1, U1
    and T1, E1
    eor T1, U1
    adc S1, T1
    ldd T2, Y+VAR_F+2
    ldd U2, Y+VAR_G+2
    eor T2, U2
    and T2, E2
    eor T2, U2
    adc S2, T2
    ldd T3, Y+VAR_F+3
    ldd U3, Y+VAR_G+3
    eor T3, U3
    and T3, E3
    eor T3, U3
    adc S3, T3

    /* S += Σ1(e) = ROTR6 ^ ROTR11 ^ ROTR25. With v = ROTR8(e), read from
     * E1 (or T1) up: T keeps v for two steps left, ROTR6; e itself, which
     * nothing needs after this, takes two steps right, XOR ROTR16(v), and
     * one more, which gives ROTR11 ^ ROTR25. */
    movw T0, E0
    movw T2, E2
    rotr2 E1, E2, E3, E0, U0
    eor E1, T3
    eor E2, T0
    eor E3, T1
    eor E0, T2
    rotr1 E1, E2, E3, E0, U0
    rotl1 T1, T2, T3, T0
    rotl1 T1, T2, T3, T0
    eor T1, E1
    eor T2, E2
    eor T3, E3
    eor T0, E0
    add S0, T1
    adc S1, T2
    adc S2, T3
    adc S3, T0

    /* The new e is d + T1, written where d was. */
    ldd E0, Y+VAR_D+0
    add E0, S0
    std Y+VAR_D+0, E0
    ldd E1, Y+VAR_D+1
    adc E1, S1
    std Y+VAR_D+1, E1
    ldd E2, Y+VAR_D+2
    adc E2, S2
    std Y+VAR_D+2, E2
    ldd E3, Y+VAR_D+3
    adc E3, S3
    std Y+VAR_D+3, E3

    /* S += Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is
     * the next round's b ^ c. */
    movw T0, A0
    movw T2, A2
    ldd U0, Y+VAR_B+0
    eor T0, U0
    and BC0, T0
    eor BC0, U0
    add S0, BC0
    ldd U0, Y+VAR_B+1
    eor T1, U0
    and BC1, T1
    eor BC1, U0
    adc S1, BC1
    ldd U0, Y+VAR_B+2
    eor T2, U0
    and BC2, T2
    eor BC2, U0
    adc S2, BC2
    ldd U0, Y+VAR_B+3
    eor T3, U0
    and BC3, T3
    eor BC3, U0
    adc S3, BC3
    movw BC0, T0
    movw BC2, T2

    /* The new a is S + Σ0(a), Σ0 = ROTR2 ^ ROTR13 ^ ROTR22: ROTR13 ^ ROTR22
     * is ROTL2(ROTL1(ROTR16 a) ^ ROTR24 a), and a itself takes the two steps
     * right, since nothing needs it after this. */
    movw T0, A2
    movw T2, A0
    rotl1 T0, T1, T2, T3
    eor T0, A3
    eor T1, A0
    eor T2, A1
    eor T3, A2
    rotl1 T0, T1, T2, T3
    rotl1 T0, T1, T2, T3
    rotr2 A0, A1, A2, A3, U0
    eor A0, T0
    eor A1, T1
    eor A2, T2
    eor A3, T3
    add A0, S0
    adc A1, S1
    adc A2, S2
    adc A3, S3

    /* A is the new a, in place for the next round, below the old one. */
    st -Y, A3
    st -Y, A2
    st -Y, A1
    st -Y, A0
    /* Z is 4 (t + 1) bytes into K, at 4t mod 32 from a 32-byte line: bit
     * 4 is set after rounds 4 to 7 of eight, and bits 3 and 2 too after the
     * last. */
    sbrs r30, 4
    rjmp round
    std Y+VAR_A+MIRROR+0, A0
    std Y+VAR_A+MIRROR+1, A1
    std Y+VAR_A+MIRROR+2, A2
    std Y+VAR_A+MIRROR+3, A3
    std Y+VAR_E+MIRROR+0, E0
    std Y+VAR_E+MIRROR+1, E1
    std Y+VAR_E+MIRROR+2, E2
    std Y+VAR_E+MIRROR+3, E3
    sbrs r30, 3
    rjmp round
    sbrs r30, 2
    rjmp round
    adiw r28, 32
    /* The schedule after 16, 32 and 48 rounds, where 4 (t + 1) mod 256 has
     * bit 5 clear, and the end after 64, where it is 0. */
    mov U0, r30
    subi U0, lo8(K)
    sbrc U0, 5
    rjmp round
    cpse U0, ZERO
    rjmp extend
    rjmp finish
extend:

    /* W[t] for the next sixteen rounds, t & 15 = s from 0 to 15: slot s
     * of the block becomes W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15])
     * + W[t-16]. The old words W[t-16] come from the source X has just
     * read, the block or (the first time, from the second entry) the
     * message; the new ones are in the block. Y walks the block from W[t-2]
     * and writes W[t], with the source's last two words copied below the
     * block for steps 0 and 1; Z walks the source from W[t-15], and X from
     * W[t-7]: source slots 9 to 15 for steps 0 to 6, then the new slots 0
     * to 8. Step 15 reads the new slot 0, copied above the block. The
     * block's address is X's the second and third time, and comes off the
     * stack the first; the view waits on the stack. a, e and g are read
     * back from the view afterwards; b ^ c stays. */
    movw KPTR, r30
#ifdef RAMPZ_EXTENDS_DATA
    out _SFR_IO_ADDR(RAMPZ), ZERO
#endif
    movw r30, r26
    subi r30, 64
    sbci r31, 0
    sbrc U0, 7
    rjmp 1f
    pop r31
    pop r30
1:  push r28
    push r29
    movw r28, r30
    .rept 8
    ld T0, -X
    st -Y, T0
    .endr
    sbiw r26, 56 - 36
    movw r30, r26
    sbiw r30, 36
    ld N3, Z+
    ld N2, Z+
    ld N1, Z+
    ld N0, Z+
    ldi T0, 7
    mov STEPS, T0
    clt

step:
    /* S = W[t-7] + W[t-16]. */
    ld S3, X+
    ld S2, X+
    ld S1, X+
    ld S0, X+
    add S0, N0
    adc S1, N1
    adc S2, N2
    adc S3, N3

    /* σ1(x) = ROTR17 ^ ROTR19 ^ SHR10 for x = W[t-2]: with U = ROTR2(x),
     * SHR10 is U >> 8 with its top two bits clear, and ROTR17 ^ ROTR19 is
     * ROTR17(x ^ U). */
    ld T3, Y+
    ld T2, Y+
    ld T1, Y+
    ld T0, Y+
    movw U0, T0
    movw U2, T2
    rotr2 U0, U1, U2, U3, E0
    eor T0, U0
    eor T1, U1
    eor T2, U2
    eor T3, U3
    rotr1 T2, T3, T0, T1, E0
    andi U3, 0x3f
    eor T2, U1
    eor T3, U2
    eor T0, U3
    add S0, T2
    adc S1, T3
    adc S2, T0
    adc S3, T1

    /* σ0(y) = ROTR7 ^ ROTR18 ^ SHR3 for y = W[t-15]: ROTR7 is one step left
     * of ROTR8(y); with U = ROTR2(y), ROTR18 is ROTR16(U) and SHR3 is U with
     * its top two bits clear, one step right. */
    ld T3, Z+
    ld T2, Z+
    ld T1, Z+
    ld T0, Z+
    movw U0, T0
    movw U2, T2
    movw N0, T0
    movw N2, T2
    rotl1 T1, T2, T3, T0
    rotr2 U0, U1, U2, U3, E0
    eor T1, U2
    eor T2, U3
    eor T3, U0
    eor T0, U1
    andi U3, 0x3f
    lsr U3
    ror U2
    ror U1
    ror U0
    eor T1, U0
    eor T2, U1
    eor T3, U2
    eor T0, U3
    add S0, T1
    adc S1, T2
    adc S2, T3
    adc S3, T0

    std Y+W_T16+3, S0
    std Y+W_T16+2, S1
    std Y+W_T16+1, S2
    std Y+W_T16+0, S3
    dec STEPS
    breq 1f
    rjmp step
1:  brts 2f
    /* After step 6: X from the new slot 0 on, which also goes above the
     * block for step 15 (Y is at slot 5). */
    movw r26, r28
    sbiw r26, 20
    ld T0, X+
    ld T1, X+
    ld T2, X+
    ld T3, X+
    sbiw r26, 4
    std Y+44+0, T0
    std Y+44+1, T1
    std Y+44+2, T2
    std Y+44+3, T3
    ldi T0, 8
    mov STEPS, T0
    set
    rjmp step
    /* After step 14: Z to the new slot 0 above the block, where a block's
     * Z is already and a message's is not (Y is at slot 13), and step 15
     * marked in KPTR's bit 0, which K's alignment leaves clear. */
2:  sbrc KPTR, 0
    rjmp 3f
    movw r30, r28
    adiw r30, 12
    inc KPTR
    inc STEPS
    rjmp step
3:  movw r30, KPTR
    andi r30, 0xfc
    pop r29
    pop r28
#ifdef RAMPZ_EXTENDS_DATA
    /* RAMPZ back to K's: one more where Z has wrapped past K's start. */
    ldi T1, hi8(K)
    cpi r30, lo8(K)
    cpc r31, T1
    ldi T0, hh8(K)
    adc T0, ZERO
    out _SFR_IO_ADDR(RAMPZ), T0
#endif
    sbiw r26, 36                /* X back at the block */
    rjmp load_a_e

finish:
    /* Step 4: the state += the working variables, which the last jump put
     * where the state is. The saved words are wiped as they are read. */
    adiw r28, 24                /* words 6 and 7 of the state */
    in r26, _SFR_IO_ADDR(SPL)
    in r27, _SFR_IO_ADDR(SPH)
    adiw r26, 1
    ldi U3, 4
1:  add_saved_word 4
    add_saved_word 0
    sbiw r28, 8
    dec U3
    brne 1b
    sbiw r26, 1
#ifdef __AVR_XMEGA__
    /* The XMEGA-style cores (avrxmega2..7, among them avrxmega3: ATmega4809,
     * AVR-Dx) hold interrupts off for four instructions after a write to
     * SPL, and want SPH written within them: SPL first, no cli. */
    out _SFR_IO_ADDR(SPL), r26
    out _SFR_IO_ADDR(SPH), r27
#else
    /* The classic cores: interrupts off for the SPH write; the one after
     * out SREG still runs before any interrupt, so SPL is written too. */
    in T0, _SFR_IO_ADDR(SREG)
    cli
    out _SFR_IO_ADDR(SPH), r27
    out _SFR_IO_ADDR(SREG), T0
    out _SFR_IO_ADDR(SPL), r26
#endif
    /* No state bytes left in the scratch registers. */
    clr T0
    clr T1
    movw T2, T0
    movw U0, T0
    movw U2, T0
#ifdef __AVR_HAVE_ELPM__
    pop T0
    out _SFR_IO_ADDR(RAMPZ), T0
    clr T0
#endif
    pop r29
    pop r28
    pop r17
    pop r16
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop r7
    pop r6
    pop r5
    pop r4
    pop r3
    pop r2
    ret
    .size hmac_sha256_compress_avr, . - hmac_sha256_compress_avr
    .size hmac_sha256_compress_message_avr, . - hmac_sha256_compress_message_avr

#endif

/* Every ELF object says it needs no executable stack, the empty one a host
 * build makes of this file too: without the note GNU ld gives the whole
 * program an executable stack. */
#ifdef __ELF__
    .section .note.GNU-stack, "", %progbits
#endif
