/* SHA-256 compression (FIPS 180-4, 6.2.2) for ARMv7-M: the Cortex-M3, M4
 * and M7 (Thumb-2, ARM Architecture Reference Manual ARMv7-M, DDI 0403).
 *
 *   void hmac_sha256_compress_armv7m(uint32_t state[8], uint32_t block[16]);
 *   void hmac_sha256_compress_message_armv7m(uint32_t state[8], uint32_t block[16],
 *                                            const uint8_t message[64]);
 *
 * Arguments: r0 state, the chaining value as eight words; r1 block, the 64
 * message bytes as they arrived (each word big-endian). Both lie in struct
 * hmac_sha256. The block is left holding W[48..63], word t in slot t % 16,
 * as the C compression leaves it. The second entry takes the 64 bytes
 * from r2 message instead, at any byte address in normal memory (ARMv7-M
 * LDR allows unaligned addresses there, A3.2.1), reads nothing of what the
 * block held and leaves the block as the first would after a copy of the
 * message into it; the message is not written.
 *
 * AAPCS: r4-r8, r10 and r11 are saved and restored, r0-r3, r12 and the
 * flags are clobbered; the stack stays 8-byte aligned. r9 is never
 * touched, so that a platform that keeps its own pointer there (the
 * static base of a position-independent application, -msingle-pic-base
 * -mpic-register=r9) finds it in every interrupt handler. No branch and
 * no address depends on the state or the message, only on the round
 * number.
 *
 * Figures (measured by tests/cortexm_test.py with the Cortex-M3 timings of
 * DDI 0337 and zero wait states, written here by scripts/figures): 2,154
 * cycles a call from the message, 2,155 in place, the same for every state
 * and block; from a message that is not word-aligned the M3 splits each of
 * the sixteen loads into aligned bus accesses (DDI 0337, unaligned
 * accesses), cycles the figures leave out (the alignment is the caller's,
 * not a secret). 56 bytes of stack (eight saved registers, the state
 * pointer, a pad, and three working variables and the K pointer spilled
 * while the schedule is extended, the variables overwritten before the
 * return); 1,012 bytes of code and the 256 of K, whose 64-byte alignment
 * may cost up to 60 bytes of padding in a link.
 *
 * How it goes:
 * - The message (the block itself, in place) is turned into host words
 *   in the block (ldr, rev, stm).
 * - a..h stay in r4-r8, r10, r11 and lr and change roles from round to
 *   round instead of moving, so that after eight unrolled rounds every
 *   register is back in its first role. Each round writes only the new a
 *   (into the register that held h) and the new e (into d's).
 * - Every rotation is the shifted operand of an instruction: Sigma1(e) is
 *   ROTR6(e ^ ROTR5(e) ^ ROTR19(e)), three instructions with the last
 *   rotation folded into the add; Sigma0 the same with 2, 11 and 20.
 * - Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the
 *   next round's b ^ c, so it stays in a register (r2 and r3 take turns)
 *   and c is never read.
 * - K is read with post-increment through r12. K is 64-byte aligned, so
 *   bit 5 of that pointer tells the first eight rounds of sixteen from the
 *   second: no register holds a loop bound.
 * - After every sixteen rounds the next sixteen schedule words are computed
 *   in the block, which holds W[t-16..t-1] as a ring: eight steps with the
 *   half being overwritten at r1 and the other at r12, twice with the two
 *   swapped, so every word is at a fixed offset from one of them. W[t-16],
 *   W[t-2] and W[t-1] stay in registers from step to step; three working
 *   variables and the K pointer make room for them on the stack. */

#include "hmac_sha256.h"

#ifdef HMAC_SHA256_ARMV7M_ASSEMBLY

	.syntax unified
	.thumb

/* Low registers where a 16-bit encoding pays: the scratch word, the block
 * half, the two b ^ c registers and every other working variable (so that
 * each round's Ch or Maj finds its operands low). v0..v7 are a..h at the
 * first round. Thirteen registers, every one but sp, pc and r9. */
#define SCRATCH r0
#define HERE r1
#define BC0 r2
#define BC1 r3
#define V0 r4
#define V1 r8
#define V2 r5
#define V3 lr
#define V4 r6
#define V5 r10
#define V6 r7
#define V7 r11
#define K_POINTER r12
/* The other half of the block, while the schedule is extended: the K
 * pointer's register, which waits on the stack meanwhile. */
#define THERE r12
/* Frame: three spilled working variables, the K pointer and a pad below
 * the saved r0. */
#define SPILL_BYTES 20
#define STATE_SLOT SPILL_BYTES

/* One round, FIPS 180-4 6.2.2 step 3 for t = 8i + r, W[t] at HERE[r]. On
 * entry bc holds b ^ c; on exit ab holds a ^ b, bc is free. */
	.macro ROUND a, b, c, d, e, f, g, h, bc, ab, r
	ldr	SCRATCH, [HERE, #4 * \r]
	ldr	\ab, [K_POINTER], #4
	add	\h, SCRATCH
	add	\h, \ab
	eor	SCRATCH, \e, \e, ror #5
	eor	SCRATCH, SCRATCH, \e, ror #19
	add	\h, \h, SCRATCH, ror #6		/* h + Sigma1(e) */
	eor	SCRATCH, \f, \g
	ands	SCRATCH, \e
	eors	SCRATCH, \g
	add	\h, SCRATCH			/* T1 */
	add	\d, \h				/* the new e */
	eor	SCRATCH, \a, \a, ror #11
	eor	SCRATCH, SCRATCH, \a, ror #20
	add	\h, \h, SCRATCH, ror #2		/* T1 + Sigma0(a) */
	eor	\ab, \a, \b
	ands	\bc, \ab
	eors	\bc, \b
	add	\h, \bc				/* the new a */
	.endm

/* One schedule step, FIPS 180-4 6.2.2 step 1 for W[t], t = 16j + 8k + r:
 * on entry s holds W[t-16] and w2 W[t-2]; y is loaded with W[t-15],
 * which is the next step's W[t-16]. HERE[r] receives W[t]. */
	.macro STEP s, y, w2, r
	.if \r < 7
	ldr	\y, [HERE, #4 * (\r + 1)]
	ldr	SCRATCH, [THERE, #4 * (\r + 1)]
	.else
	ldr	\y, [THERE]
	ldr	SCRATCH, [HERE]
	.endif
	add	\s, SCRATCH			/* W[t-16] + W[t-7] */
	ror	SCRATCH, \y, #7
	eor	SCRATCH, SCRATCH, \y, ror #18
	eor	SCRATCH, SCRATCH, \y, lsr #3
	add	\s, SCRATCH			/* + sigma0(W[t-15]) */
	ror	SCRATCH, \w2, #17
	eor	SCRATCH, SCRATCH, \w2, ror #19
	eor	SCRATCH, SCRATCH, \w2, lsr #10
	add	\s, SCRATCH			/* + sigma1(W[t-2]) */
	str	\s, [HERE, #4 * \r]
	.endm

/* Eight big-endian words from the message at from + 4 * first to host
 * words in eight registers in ascending order, stored at to. Single loads, because LDM
 * needs a word-aligned address and the message may have any; the loads
 * pipeline into one cycle each as LDM's would. from is loaded last when it
 * is in the list. */
	.macro SWAP8 to, from, first, w0, w1, w2, w3, w4, w5, w6, w7
	ldr	\w1, [\from, #4 * (\first + 1)]
	ldr	\w2, [\from, #4 * (\first + 2)]
	ldr	\w3, [\from, #4 * (\first + 3)]
	ldr	\w4, [\from, #4 * (\first + 4)]
	ldr	\w5, [\from, #4 * (\first + 5)]
	ldr	\w6, [\from, #4 * (\first + 6)]
	ldr	\w7, [\from, #4 * (\first + 7)]
	ldr	\w0, [\from, #4 * \first]
	rev	\w0, \w0
	rev	\w1, \w1
	rev	\w2, \w2
	rev	\w3, \w3
	rev	\w4, \w4
	rev	\w5, \w5
	rev	\w6, \w6
	rev	\w7, \w7
	stm	\to, {\w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7}
	.endm

/* state[0..3] or [4..7] at SCRATCH plus four working variables, stored
 * back with SCRATCH moved past them. */
	.macro ADD_STATE w, x, y, z
	ldm	SCRATCH, {r1, r2, r3, r12}
	add	r1, \w
	add	r2, \x
	add	r3, \y
	add	r12, \z
	stm	SCRATCH!, {r1, r2, r3, r12}
	.endm

	.section .text.hmac_sha256_compress_armv7m, "ax", %progbits
	.global hmac_sha256_compress_armv7m
	.type hmac_sha256_compress_armv7m, %function
	.global hmac_sha256_compress_message_armv7m
	.type hmac_sha256_compress_message_armv7m, %function

/* FIPS 180-4, 4.2.2. First in the section, which takes its alignment. */
	.p2align 6
k:
	.word	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5
	.word	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174
	.word	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da
	.word	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967
	.word	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85
	.word	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070
	.word	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3
	.word	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
k_end:

hmac_sha256_compress_armv7m:
	mov	r2, r1
hmac_sha256_compress_message_armv7m:
	push	{r0, r4-r8, r10, r11, lr}
	sub	sp, #SPILL_BYTES
	add	r12, HERE, #32
	/* The second half first: r2 is free for the first half's word 0
	 * only once nothing else is read through it. */
	SWAP8	r12, r2, 8, r3, r4, r5, r6, r7, r8, r10, r11
	SWAP8	HERE, r2, 0, r2, r3, r4, r5, r6, r7, r8, r10
	ldr	V0, [r0]
	ldr	V1, [r0, #4]
	ldr	V2, [r0, #8]
	ldr	V3, [r0, #12]
	ldr	V4, [r0, #16]
	ldr	V5, [r0, #20]
	ldr	V6, [r0, #24]
	ldr	V7, [r0, #28]
	eor	BC0, V1, V2
	adr	K_POINTER, k
	b	rounds

/* The next sixteen schedule words, ahead of the rounds, which it falls
 * into. V0, V2 and V4 (r4-r6) and the K pointer wait on the stack; r12 is
 * THERE, and r3-r6 take turns as W[t-16], W[t-15], W[t-1] and W[t-2]. */
schedule:
	stm	sp, {r4-r6, r12}
	add	THERE, HERE, #32
	ldr	r4, [HERE]
	ldr	r5, [HERE, #60]
	ldr	r6, [HERE, #56]
1:	STEP	r4, r3, r6, 0
	STEP	r3, r6, r5, 1
	STEP	r6, r5, r4, 2
	STEP	r5, r4, r3, 3
	STEP	r4, r3, r6, 4
	STEP	r3, r6, r5, 5
	STEP	r6, r5, r4, 6
	STEP	r5, r4, r3, 7
	/* The halves swap: 32 the first time, with HERE below THERE, -32
	 * the second, which ends the loop with HERE at the block again. */
	subs	SCRATCH, THERE, HERE
	add	HERE, SCRATCH
	sub	THERE, SCRATCH
	bpl	1b
	ldm	sp, {r4-r6, r12}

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
	adds	HERE, #32
	tst	K_POINTER, #32
	bne	rounds
	subs	HERE, #64
	adr	SCRATCH, k_end
	cmp	K_POINTER, SCRATCH
	bne	schedule

done:
	ldr	SCRATCH, [sp, #STATE_SLOT]
	/* The spilled working variables, overwritten with addresses: the
	 * state's, the block's and K's end. */
	stm	sp, {r0, r1, r12}
	ADD_STATE V0, V1, V2, V3
	/* Between a store through r0 and a load through it, which would
	 * wait a cycle for the written-back address. */
	add	sp, #SPILL_BYTES + 4
	ADD_STATE V4, V5, V6, V7
	pop	{r4-r8, r10, r11, pc}
	.size hmac_sha256_compress_armv7m, . - hmac_sha256_compress_armv7m
	.size hmac_sha256_compress_message_armv7m, . - hmac_sha256_compress_message_armv7m

#endif

/* Every ELF object says it needs no executable stack, the empty one a host
 * build makes of this file too: without the note GNU ld gives the whole
 * program an executable stack. */
#ifdef __ELF__
	.section .note.GNU-stack, "", %progbits
#endif
