/* SHA-256 compression (FIPS 180-4, 6.2.2) for ARMv6-M: the Cortex-M0, M0+
 * and M1, the RP2040's cores among them (Thumb, ARM Architecture Reference
 * Manual ARMv6-M, DDI 0419).
 *
 *   void hmac_sha256_compress_armv6m(uint32_t state[8], uint32_t block[16]);
 *
 * Arguments: r0 state, the chaining value as eight words; r1 block, the 64
 * message bytes as they arrived (each word big-endian). Both lie in struct
 * hmac_sha256. The block is left holding W[48..63], word t in slot t % 16,
 * as the C compression leaves it.
 *
 * AAPCS: r4-r8, r10 and r11 are saved and restored, r0-r3, r12 and the
 * flags are clobbered; the stack stays 8-byte aligned. r9 is never
 * touched, so that a platform that keeps its own pointer there (the
 * static base of a position-independent application, -msingle-pic-base
 * -mpic-register=r9) finds it in every interrupt handler. No branch and
 * no address depends on the state or the message, only on the round
 * number.
 *
 * Figures (measured by tests/cortexm_test.py with the timings of DDI 0432
 * and DDI 0484 and zero wait states, written here by scripts/figures):
 * 4,497 cycles a call on the Cortex-M0, 4,465 on the M0+, the same for
 * every state and block; 64 bytes of stack (the saved registers, the state
 * pointer, the block's end and the six working registers parked while the
 * schedule is extended, wiped before the return); 880 bytes of code and the
 * 256 of K.
 *
 * How it goes. Only r0-r7 take part in logic and rotations, and a rotation
 * takes its count in a register:
 * - a, b, e, g and h are in low registers, c, d and f in high ones, which
 *   an ADD or a MOV reaches. Each round writes the new a over h and the new
 *   e over e (keeping the old e as the new f), and swaps b (the new c) with
 *   f (the new g) between a low and a high register, through the b ^ c
 *   register Maj has just freed. The roles come back
 *   to their registers after four rounds, the unrolled body.
 * - Sigma1(e) is ROTR11(e ^ ROTR14(e ^ ROTR13(e))), Sigma0(a) is
 *   ROTR13(a ^ ROTR9(a ^ ROTR12(a))): three rotations each, by a count
 *   set just before, except that Sigma0 leaves the 13 that the next
 *   Sigma1 starts with.
 * - Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the
 *   next round's b ^ c, so it stays in a register (r1 and r2 take turns)
 *   and c is never read.
 * - The block pointer (r12) and K's (lr) move on sixteen bytes every four
 *   rounds.
 * - After every sixteen rounds the next sixteen schedule words are computed
 *   in the block, eight at a time with the half being overwritten in r2
 *   and the other in r12, the working registers parked on the stack. */

#include "hmac_sha256.h"

#ifdef HMAC_SHA256_ARMV6M_ASSEMBLY

	.syntax unified
	.thumb

#define COUNT r0
#define BLOCK r12
#define K_POINTER lr
/* Frame, from sp: six parked registers and the end of the block, the
 * caller's r8, r10 and r11, then the pushed r0 (the state pointer), r4-r7
 * and lr. */
#define END_SLOT 24
#define FRAME 28
#define STATE_SLOT (FRAME + 12)

/* One round, FIPS 180-4 6.2.2 step 3 for t = 4i + r, W[t] at BLOCK[r] and
 * K[t] at K_POINTER[r]. On entry bc holds b ^ c; on exit t holds a ^ b and
 * bc is free. a, b, e, g, h, t, bc are low registers, c, d, f high; the
 * freed bc carries the old e, the new f, to f's register. */
	.macro ROUND a, b, d, e, f, g, h, t, bc, r
	mov	\t, BLOCK
	ldr	\t, [\t, #4 * \r]
	add	\h, \t
	mov	\t, K_POINTER
	ldr	\t, [\t, #4 * \r]
	add	\h, \t
	mov	\t, \e
	rors	\t, COUNT			/* COUNT is 13 here */
	eors	\t, \e
	movs	COUNT, #14
	rors	\t, COUNT
	eors	\t, \e
	movs	COUNT, #11
	rors	\t, COUNT
	add	\h, \t				/* h + Sigma1(e) */
	mov	\t, \f
	eors	\t, \g
	ands	\t, \e
	eors	\t, \g
	add	\h, \t				/* T1 */
	add	\d, \h				/* the new e, for now in d */
	mov	\t, \a
	movs	COUNT, #12
	rors	\t, COUNT
	eors	\t, \a
	movs	COUNT, #9
	rors	\t, COUNT
	eors	\t, \a
	movs	COUNT, #13
	rors	\t, COUNT
	add	\h, \t				/* T1 + Sigma0(a), COUNT 13 again */
	mov	\t, \a
	eors	\t, \b
	ands	\bc, \t
	eors	\bc, \b
	add	\h, \bc				/* the new a */
	mov	\bc, \e
	mov	\e, \d				/* the new e */
	mov	\d, \b				/* the new c */
	mov	\b, \f				/* the new g */
	mov	\f, \bc				/* the new f */
	.endm

/* One schedule step, FIPS 180-4 6.2.2 step 1 for W[t], t = 16j + 8k + r,
 * the half of W[t] at r2 and the other at r12: on entry s holds W[t-16]
 * and w2 W[t-2]; y is loaded with W[t-15], the next step's W[t-16]. */
	.macro STEP s, y, w2, r
	.if \r < 7
	ldr	\y, [r2, #4 * (\r + 1)]
	mov	r3, r12
	ldr	r3, [r3, #4 * (\r + 1)]
	.else
	mov	r3, r12
	ldr	\y, [r3]
	ldr	r3, [r2]
	.endif
	add	\s, r3				/* W[t-16] + W[t-7] */
	mov	r1, \y
	movs	COUNT, #11
	rors	r1, COUNT
	eors	r1, \y
	movs	COUNT, #7
	rors	r1, COUNT
	lsrs	r3, \y, #3
	eors	r1, r3
	add	\s, r1				/* + sigma0(W[t-15]) */
	mov	r1, \w2
	movs	COUNT, #2
	rors	r1, COUNT
	eors	r1, \w2
	movs	COUNT, #17
	rors	r1, COUNT
	lsrs	r3, \w2, #10
	eors	r1, r3
	add	\s, r1				/* + sigma1(W[t-2]) */
	str	\s, [r2, #4 * \r]
	.endm

/* Two words of the state, read at r0 and written at r3, plus two working
 * variables. */
	.macro ADD_STATE x, y
	ldm	r0!, {r1, r2}
	add	r1, \x
	add	r2, \y
	stm	r3!, {r1, r2}
	.endm

	.section .text.hmac_sha256_compress_armv6m, "ax", %progbits
	.global hmac_sha256_compress_armv6m
	.type hmac_sha256_compress_armv6m, %function
	.p2align 2
hmac_sha256_compress_armv6m:
	push	{r0, r4-r7, lr}
	mov	r4, r8
	mov	r5, r10
	mov	r6, r11
	push	{r4-r6}
	sub	sp, #FRAME
	mov	BLOCK, r1
	/* The block to host words, four at a time. */
	movs	r7, #4
1:	ldm	r1!, {r2-r5}
	rev	r2, r2
	rev	r3, r3
	rev	r4, r4
	rev	r5, r5
	subs	r1, #16
	stm	r1!, {r2-r5}
	subs	r7, #1
	bne	1b
	str	r1, [sp, #END_SLOT]
	/* a, b, e, g, h in r3-r7, c in r8, d in r11, f in r10. */
	ldm	r0!, {r3, r4}
	ldm	r0!, {r2}
	mov	r8, r2
	eors	r2, r4
	ldm	r0!, {r1, r5}
	mov	r11, r1
	ldm	r0!, {r1, r6, r7}
	mov	r10, r1
	adr	r1, k
	mov	K_POINTER, r1
	movs	COUNT, #13

/* Four rounds. */
rounds:
	ROUND	r3, r4, r11, r5, r10, r6, r7, r1, r2, 0
	ROUND	r7, r3, r8, r5, r10, r4, r6, r2, r1, 1
	ROUND	r6, r7, r11, r5, r10, r3, r4, r1, r2, 2
	ROUND	r4, r6, r8, r5, r10, r7, r3, r2, r1, 3
	movs	r1, #16
	add	BLOCK, r1
	add	K_POINTER, r1
	ldr	r1, [sp, #END_SLOT]
	cmp	r1, BLOCK
	beq	1f
	b	rounds				/* beyond a conditional branch's reach */
1:
	/* Sixteen rounds done: back to the block's start. */
	subs	r1, #64
	mov	BLOCK, r1
	adr	r1, k_end
	cmp	r1, K_POINTER
	bne	schedule
	/* The parked registers. */
	movs	r1, #0
	movs	r2, #0
	mov	r0, sp
	stm	r0!, {r1, r2}
	stm	r0!, {r1, r2}
	stm	r0!, {r1, r2}
	ldr	r0, [sp, #STATE_SLOT]
	ldm	r0!, {r1, r2}
	add	r1, r3
	add	r2, r4
	subs	r0, #8
	stm	r0!, {r1, r2}
	/* r3 is free now: it writes where r0 has read. */
	mov	r3, r0
	ADD_STATE r8, r11
	ADD_STATE r5, r10
	ADD_STATE r6, r7
	add	sp, #FRAME
	pop	{r4-r6}
	mov	r8, r4
	mov	r10, r5
	mov	r11, r6
	pop	{r0, r4-r7, pc}

schedule:

/* The next sixteen schedule words. r2-r7 are parked; r4-r7 take turns as
 * W[t-16], W[t-15], W[t-1] and W[t-2]; r1 and r3 are scratch. */
	mov	r1, sp
	stm	r1!, {r2-r7}
	mov	r2, BLOCK
	movs	r3, #32
	add	r3, r2
	mov	r12, r3				/* BLOCK again after the schedule */
	ldr	r4, [r2]
	ldr	r5, [r3, #28]
	ldr	r6, [r3, #24]
2:	STEP	r4, r7, r6, 0
	STEP	r7, r6, r5, 1
	STEP	r6, r5, r4, 2
	STEP	r5, r4, r7, 3
	STEP	r4, r7, r6, 4
	STEP	r7, r6, r5, 5
	STEP	r6, r5, r4, 6
	STEP	r5, r4, r7, 7
	mov	r1, r12
	mov	r12, r2
	mov	r2, r1
	cmp	r2, r12
	bls	3f
	b	2b
3:
	mov	BLOCK, r2
	mov	r1, sp
	ldm	r1!, {r2-r7}
	movs	COUNT, #13
	b	rounds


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
k_end:
	.size hmac_sha256_compress_armv6m, . - hmac_sha256_compress_armv6m

#endif

/* Every ELF object says it needs no executable stack, the empty one a host
 * build makes of this file too: without the note GNU ld gives the whole
 * program an executable stack. */
#ifdef __ELF__
	.section .note.GNU-stack, "", %progbits
#endif
