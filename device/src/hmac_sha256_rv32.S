/* SHA-256 compression (FIPS 180-4, 6.2.2) for RV32 (The RISC-V Instruction
 * Set Manual, Volume I: Unprivileged ISA, with its bit-manipulation and
 * scalar cryptography extensions), in three forms the compiler's -march
 * chooses: RV32I; with Zbb or Zbkb (__riscv_zbb, __riscv_zbkb), the rotate
 * form, which uses rori and rev8; with Zknh (__riscv_zknh), the sigmas as
 * sha256sum0/1 and sha256sig0/1 (and rev8 too where Zbb or Zbkb is there).
 * Written for the C extension, which encodes most of it in 16 bits; it
 * assembles without it as well.
 *
 *   void hmac_sha256_compress_rv32(uint32_t state[8], uint32_t block[16]);
 *   void hmac_sha256_compress_message_rv32(uint32_t state[8], uint32_t block[16],
 *                                          const uint8_t message[64]);
 *   void hmac_sha256_compress_message_aligned_rv32(uint32_t state[8], uint32_t block[16],
 *                                                  const uint8_t message[64]);
 *
 * Arguments: a0 state, the chaining value as eight words; a1 block, the 64
 * message bytes as they arrived (each word big-endian). Both lie in struct
 * hmac_sha256, and the word after the block (its next) is the assembly's
 * to write. The block is left holding W[48..63], word t in slot t % 16,
 * as the C compression leaves it. The message entries take the 64 bytes
 * from a2 message instead, read nothing of what the block held and leave
 * the block as the first entry would after a copy of the message into it;
 * the message is not written. Without Zbb and Zbkb the message is read a
 * byte at a time, at any address, and both message entries are there;
 * with them it is read a word at a time, and only the aligned entry is
 * there, for a message at a multiple of four. No word is loaded from an
 * address that is not a multiple of four: a core may trap on one, or take
 * a trap to emulate it.
 *
 * psABI: s0-s4 are saved and restored, the other integer registers but
 * ra, gp and tp are clobbered; those three are not touched. The stack
 * stays 16-byte aligned; the frame is 32 bytes, which hold the saved
 * registers and the state pointer, nothing of the state or the message.
 * No branch and no address depends on the state or the message, only on
 * the round number.
 *
 * Figures (measured by tests/riscv_test.py with the documented timings of
 * Hazard3 and of the SiFive E31 and zero wait states, written here by
 * scripts/figures), per 64-byte update through hmac_sha256_update at -Os:
 * the RV32I form 3,983 instructions, 4,029 cycles on Hazard3 and 4,044 on
 * the E31, in 1,340 bytes of code and the 256 of K; the rotate form 2,681
 * instructions, 2,727 and 2,742 cycles, 1,004 and 256 bytes; the Zknh form
 * with Zbkb 1,785 instructions, 716 and 256 bytes.
 *
 * How it goes:
 * - The message is turned into host words in the block.
 * - a..h stay in registers and change roles from round to round instead of
 *   moving, so that after eight unrolled rounds every register is back in
 *   its first role. Each round writes only the new a (into the register
 *   that held h) and the new e (into d's).
 * - Without a rotate instruction a rotation is its two shifted halves, and
 *   the three of a Sigma are taken as two chains of shifts and XORs:
 *   Sigma1's right halves x>>6 ^ x>>11 ^ x>>25 are ((x>>14 ^ x)>>5 ^ x)>>6,
 *   its left halves ((x<<5 ^ x)<<14 ^ x)<<7, so that x is read by
 *   two-operand XORs, which the C extension encodes in 16 bits.
 * - Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the
 *   next round's b ^ c, so it stays in a register (two take turns) and c
 *   is never read.
 * - Every load is used two instructions later or more, not at once, which
 *   costs Hazard3 and the E31 nothing.
 * - After every sixteen rounds the next sixteen schedule words are computed
 *   in the block, which holds W[t-16..t-1] as a ring, four steps a pass:
 *   the half being overwritten at HERE and the other at THERE, both moving
 *   on sixteen bytes a pass, so every word is at a fixed offset from one of
 *   them. The last step of each half reads the ring's first word past its
 *   end, in the context's word after the block, where the first step's
 *   result is copied. W[t-16], W[t-2] and W[t-1] stay in registers from
 *   step to step; in the RV32I form two of the four take registers of
 *   x8-x15 from two working variables, which wait in others meanwhile. */

#include "hmac_sha256.h"

#ifdef HMAC_SHA256_RV32_ASSEMBLY

#if defined(__riscv_zbb) || defined(__riscv_zbkb)
#define ROTATE 1
/* Word loads of the message: it must be word-aligned. */
#define MESSAGE_ENTRY hmac_sha256_compress_message_aligned_rv32
#else
#define MESSAGE_ENTRY hmac_sha256_compress_message_rv32
#endif

#ifdef ROTATE
/* x8-x15, where the C extension's two-operand forms reach: the two
 * scratch words, the block half, K's pointer, the two registers that take
 * turns as b ^ c, and two working variables. v0..v7 are a..h at the first
 * round. */
#define T1 a4
#define T2 a5
#define HERE a1
#define K_POINTER a0
#define BC0 s0
#define BC1 s1
#define V0 a2
#define V1 a3
#define V2 t0
#define V3 t1
#define V4 t2
#define V5 t3
#define V6 t4
#define V7 t5
#define HALF_END a6
#define K_END a7
/* While the schedule is extended: the four words that take turns as
 * W[t-16], W[t-15], W[t-2] and W[t-1] (the first in bc1's register, free
 * then), and the other half of the block. */
#define R0 s1
#define R1 t6
#define R2 s2
#define R3 s3
#define THERE s4
/* The rotations read their operand whatever its register: nothing waits. */
	.macro PARK
	.endm
	.macro UNPARK
	.endm
#else
/* x8-x15, where the C extension's two-operand forms reach: the two
 * scratch words, the block half, and five working variables, which the
 * Sigmas' chains then read by 16-bit XORs. v0..v7 are a..h at the first
 * round; bc0 and bc1 take turns as b ^ c. */
#define T1 a4
#define T2 a5
#define HERE a1
#define V0 s0
#define V1 s1
#define V2 a0
#define V3 a2
#define V4 a3
#define V5 t3
#define V6 t4
#define V7 t5
#define BC0 t0
#define BC1 t1
#define K_POINTER t2
#define HALF_END a6
#define K_END a7
/* While the schedule is extended: the four words that take turns as
 * W[t-16], W[t-15], W[t-2] and W[t-1] (one in bc1's register, free then),
 * and the other half of the block. Two of the words take the registers of
 * v3 and v4, which wait in theirs: the steps read them by 16-bit XORs. */
#define R0 a3
#define R1 t1
#define R2 a2
#define R3 s3
#define THERE s4
	.macro PARK
	mv	t6, V4
	mv	s2, V3
	.endm
	.macro UNPARK
	mv	V4, t6
	mv	V3, s2
	.endm
#endif
/* Frame: s0-s4 at 28..12, and the state pointer for the end. */
#define FRAME 32
#define STATE_SLOT 8

/* t = a FIPS 180-4 (4.4) sigma of x, u clobbered, as three shifted
 * terms to the right (r1, then r2 more, then r3 more) and three or two to
 * the left (l1, l2, l3), XORed: the right terms of ROTR^n x are x >> n,
 * its left ones x << (32 - n). */
	.macro SIGMA_CHAINS t, u, x, r1, r2, r3, l1, l2, l3
	srli	\t, \x, \r1
	xor	\t, \t, \x
	srli	\t, \t, \r2
	xor	\t, \t, \x
	srli	\t, \t, \r3
	slli	\u, \x, \l1
	xor	\u, \u, \x
	slli	\u, \u, \l2
	.ifnb \l3
	xor	\u, \u, \x
	slli	\u, \u, \l3
	.endif
	xor	\t, \t, \u
	.endm

#if defined(__riscv_zknh)
/* Zknh computes each sigma in one instruction. */
	.macro BIG_SIGMA0 t, u, x
	sha256sum0 \t, \x
	.endm
	.macro BIG_SIGMA1 t, u, x
	sha256sum1 \t, \x
	.endm
	.macro SMALL_SIGMA0 t, u, x
	sha256sig0 \t, \x
	.endm
	.macro SMALL_SIGMA1 t, u, x
	sha256sig1 \t, \x
	.endm
#elif defined(ROTATE)
	.macro BIG_SIGMA0 t, u, x
	rori	\t, \x, 2
	rori	\u, \x, 13
	xor	\t, \t, \u
	rori	\u, \x, 22
	xor	\t, \t, \u
	.endm
	.macro BIG_SIGMA1 t, u, x
	rori	\t, \x, 6
	rori	\u, \x, 11
	xor	\t, \t, \u
	rori	\u, \x, 25
	xor	\t, \t, \u
	.endm
	.macro SMALL_SIGMA0 t, u, x
	rori	\t, \x, 7
	rori	\u, \x, 18
	xor	\t, \t, \u
	srli	\u, \x, 3
	xor	\t, \t, \u
	.endm
	.macro SMALL_SIGMA1 t, u, x
	rori	\t, \x, 17
	rori	\u, \x, 19
	xor	\t, \t, \u
	srli	\u, \x, 10
	xor	\t, \t, \u
	.endm
#else
/* ROTR2 ^ ROTR13 ^ ROTR22 */
	.macro BIG_SIGMA0 t, u, x
	SIGMA_CHAINS \t, \u, \x, 9, 11, 2, 11, 9, 10
	.endm
/* ROTR6 ^ ROTR11 ^ ROTR25 */
	.macro BIG_SIGMA1 t, u, x
	SIGMA_CHAINS \t, \u, \x, 14, 5, 6, 5, 14, 7
	.endm
/* ROTR7 ^ ROTR18 ^ SHR3 */
	.macro SMALL_SIGMA0 t, u, x
	SIGMA_CHAINS \t, \u, \x, 11, 4, 3, 11, 14
	.endm
/* ROTR17 ^ ROTR19 ^ SHR10 */
	.macro SMALL_SIGMA1 t, u, x
	SIGMA_CHAINS \t, \u, \x, 2, 7, 10, 2, 13
	.endm
#endif

/* One round, FIPS 180-4 6.2.2 step 3 for t = 8i + r, W[t] at HERE[r] and
 * K[t] at K_POINTER[r]. On entry bc holds b ^ c; on exit ab holds a ^ b,
 * bc is free. Each load is used two instructions later, not at once. */
	.macro ROUND a, b, c, d, e, f, g, h, bc, ab, r
	BIG_SIGMA1 T1, T2, \e
	lw	T2, 4 * \r(HERE)
	add	\h, \h, T1
	lw	T1, 4 * \r(K_POINTER)
	add	\h, \h, T2
	xor	T2, \f, \g
	add	\h, \h, T1
	and	T2, T2, \e
	xor	T2, T2, \g
	add	\h, \h, T2			/* T1 of the standard */
	add	\d, \d, \h			/* the new e */
	BIG_SIGMA0 T1, T2, \a
	add	\h, \h, T1
	xor	\ab, \a, \b
	and	\bc, \bc, \ab
	xor	\bc, \bc, \b
	add	\h, \h, \bc			/* the new a */
	.endm

/* One schedule step, FIPS 180-4 6.2.2 step 1 for W[t], t = 16j + 8k + 4i
 * + r: on entry s holds W[t-16] and w2 W[t-2]; y is loaded with W[t-15],
 * which is the next step's W[t-16]. HERE[r] receives W[t]; HERE is the
 * block's half k plus 16i bytes and THERE the other half plus 16i, so that
 * W[t-15] is at HERE[r + 1] and W[t-7] at THERE[r + 1], except that for
 * the last step of each half one of them is the ring's first word, which
 * is at the ring's end too (next, the word after the block). */
	.macro STEP s, y, w2, r
	lw	T2, 4 * (\r + 1)(THERE)
	lw	\y, 4 * (\r + 1)(HERE)
	add	\s, \s, T2			/* W[t-16] + W[t-7] */
	SMALL_SIGMA0 T1, T2, \y
	add	\s, \s, T1
	SMALL_SIGMA1 T1, T2, \w2
	add	\s, \s, T1
	sw	\s, 4 * \r(HERE)
	.endm

#ifdef ROTATE
/* Four big-endian words from the message at a2, word-aligned, to host
 * words at a1; a2 and a1 move on sixteen bytes. */
	.macro CONVERT
	lw	a3, 0(a2)
	lw	a4, 4(a2)
	lw	a5, 8(a2)
	lw	s0, 12(a2)
	rev8	a3, a3
	rev8	a4, a4
	rev8	a5, a5
	rev8	s0, s0
	sw	a3, 0(a1)
	sw	a4, 4(a1)
	sw	a5, 8(a1)
	sw	s0, 12(a1)
	addi	a2, a2, 16
	addi	a1, a1, 16
	.endm
#else
/* Two big-endian words from the message at a2, at any alignment, to host
 * words at a1; a2 and a1 move on eight bytes. The bytes are all loaded
 * before the first is used. */
	.macro CONVERT
	lbu	a3, 0(a2)
	lbu	a4, 1(a2)
	lbu	a5, 2(a2)
	lbu	s0, 3(a2)
	lbu	s1, 4(a2)
	lbu	t0, 5(a2)
	lbu	t1, 6(a2)
	lbu	t2, 7(a2)
	slli	a3, a3, 24
	slli	a4, a4, 16
	slli	a5, a5, 8
	or	a3, a3, a4
	or	a5, a5, s0
	or	a3, a3, a5
	slli	s1, s1, 24
	slli	t0, t0, 16
	slli	t1, t1, 8
	or	s1, s1, t0
	or	t1, t1, t2
	or	s1, s1, t1
	sw	a3, 0(a1)
	sw	s1, 4(a1)
	addi	a2, a2, 8
	addi	a1, a1, 8
	.endm
#endif

	.section .text.hmac_sha256_compress_rv32, "ax", @progbits
/* The linker leaves the code as assembled, so that its size and the
 * alignment of its branch targets are those the figures were taken of. */
	.option norelax
	.global hmac_sha256_compress_rv32
	.type hmac_sha256_compress_rv32, @function
	.global MESSAGE_ENTRY
	.type MESSAGE_ENTRY, @function
	.p2align 2
hmac_sha256_compress_rv32:
	mv	a2, a1
MESSAGE_ENTRY:
	addi	sp, sp, -FRAME
	sw	s0, 28(sp)
	sw	s1, 24(sp)
	sw	s2, 20(sp)
	sw	s3, 16(sp)
	sw	s4, 12(sp)
	sw	a0, STATE_SLOT(sp)
	addi	K_END, a1, 64			/* the block's end, for now */
1:	CONVERT
	bne	a1, K_END, 1b
	addi	HERE, a1, -64
	lw	V0, 0(a0)
	lw	V1, 4(a0)
	lw	V3, 12(a0)
	lw	V4, 16(a0)
	lw	V5, 20(a0)
	lw	V6, 24(a0)
	lw	V7, 28(a0)
	lw	V2, 8(a0)
	lla	K_POINTER, k
	addi	K_END, K_POINTER, 256
	addi	HALF_END, HERE, 32
	xor	BC0, V1, V2
	j	rounds

/* The first step has written the ring's first word: a copy at its end. */
2:	lw	T1, -16(HERE)
	sw	T1, 48(HERE)
	j	1f

/* The next sixteen schedule words, four steps a pass: the block's first
 * half, at HERE and HERE + 16, then the second, the other half following
 * THERE. */
schedule:
	PARK
	addi	THERE, HERE, 32
	lw	R0, 0(HERE)
	lw	R3, 28(THERE)
	lw	R2, 24(THERE)
1:	STEP	R0, R1, R2, 0
	STEP	R1, R2, R3, 1
	STEP	R2, R3, R0, 2
	STEP	R3, R0, R1, 3
	addi	HERE, HERE, 16
	addi	THERE, HERE, 32
	bltu	HERE, HALF_END, 2b
	addi	THERE, HERE, -32
	bltu	THERE, HALF_END, 1b
	addi	HERE, HERE, -64
	UNPARK

/* Eight rounds at HERE, the first or the second half of sixteen. */
rounds:
	ROUND	V0, V1, V2, V3, V4, V5, V6, V7, BC0, BC1, 0
	ROUND	V7, V0, V1, V2, V3, V4, V5, V6, BC1, BC0, 1
	ROUND	V6, V7, V0, V1, V2, V3, V4, V5, BC0, BC1, 2
	ROUND	V5, V6, V7, V0, V1, V2, V3, V4, BC1, BC0, 3
	ROUND	V4, V5, V6, V7, V0, V1, V2, V3, BC0, BC1, 4
	ROUND	V3, V4, V5, V6, V7, V0, V1, V2, BC1, BC0, 5
	ROUND	V2, V3, V4, V5, V6, V7, V0, V1, BC0, BC1, 6
	ROUND	V1, V2, V3, V4, V5, V6, V7, V0, BC1, BC0, 7
	addi	K_POINTER, K_POINTER, 32
	addi	HERE, HERE, 32
	bgeu	HALF_END, HERE, rounds
	addi	HERE, HERE, -64
	bne	K_POINTER, K_END, schedule

	lw	a1, STATE_SLOT(sp)
	lw	T1, 0(a1)
	lw	T2, 4(a1)
	add	T1, T1, V0
	add	T2, T2, V1
	sw	T1, 0(a1)
	sw	T2, 4(a1)
	lw	T1, 8(a1)
	lw	T2, 12(a1)
	add	T1, T1, V2
	add	T2, T2, V3
	sw	T1, 8(a1)
	sw	T2, 12(a1)
	lw	T1, 16(a1)
	lw	T2, 20(a1)
	add	T1, T1, V4
	add	T2, T2, V5
	sw	T1, 16(a1)
	sw	T2, 20(a1)
	lw	T1, 24(a1)
	lw	T2, 28(a1)
	add	T1, T1, V6
	add	T2, T2, V7
	sw	T1, 24(a1)
	sw	T2, 28(a1)
	lw	s0, 28(sp)
	lw	s1, 24(sp)
	lw	s2, 20(sp)
	lw	s3, 16(sp)
	lw	s4, 12(sp)
	addi	sp, sp, FRAME
	ret

/* FIPS 180-4, 4.2.2. */
	.p2align 2
k:
	.word	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5
	.word	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174
	.word	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da
	.word	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967
	.word	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85
	.word	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070
	.word	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3
	.word	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
	.size hmac_sha256_compress_rv32, . - hmac_sha256_compress_rv32
	.size MESSAGE_ENTRY, . - MESSAGE_ENTRY
#ifndef ROTATE
/* Any address will do here, a word-aligned one too. */
	.global hmac_sha256_compress_message_aligned_rv32
	.set hmac_sha256_compress_message_aligned_rv32, hmac_sha256_compress_message_rv32
#endif

#endif

/* Every ELF object says it needs no executable stack, the empty one a host
 * build makes of this file too: without the note GNU ld gives the whole
 * program an executable stack. */
#ifdef __ELF__
	.section .note.GNU-stack, "", %progbits
#endif
