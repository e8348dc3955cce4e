/* void timing_loop(uint32_t iterations, uint32_t words[4]);
 *
 * A loop whose cycles the reference manuals give exactly, the check of
 * the timing model in tests/cortexm_timing.py. ARMv6-M instructions only,
 * so that one source serves the M0 and the M3. Each line's cycles as
 * M0 / M0+ / M3 (DDI 0432C, DDI 0484C, DDI 0337I):
 *
 *   push  {r4, lr}          3 / 3 / 3     1 + N
 * 1:
 *   ldr   r2, [r1]          2 / 2 / 2     entered from push or a branch
 *   ldr   r3, [r1, #4]      2 / 2 / 1     M3: pipelined after a load
 *   str   r3, [r1, #8]      2 / 2 / 1     M3: immediate offset
 *   ldr   r2, [r1, #12]     2 / 2 / 2     M3: nothing pipelines after a store
 *   adds  r4, r1, #4        1 / 1 / 1
 *   ldr   r2, [r4]          2 / 2 / 3     M3: r4 written just before
 *   ldmia r4!, {r2, r3}     3 / 3 / 3     1 + N
 *   subs  r0, #1            1 / 1 / 1
 *   bne   1b                3 / 2 / 3     taken (1 when not taken)
 *   pop   {r4, pc}          5 / 4 / 5     1 + N, then the refill
 *
 * For n iterations: M0 18n + 6, M0+ 17n + 6, M3 17n + 6 cycles, in
 * 9n + 2 instructions. r0 > 0; clobbers r0, r2, r3 and words[2]. */
	.syntax unified
	.thumb
	.text
	.global timing_loop
	.type timing_loop, %function
	.p2align 2
timing_loop:
	push	{r4, lr}
1:
	ldr	r2, [r1]
	ldr	r3, [r1, #4]
	str	r3, [r1, #8]
	ldr	r2, [r1, #12]
	adds	r4, r1, #4
	ldr	r2, [r4]
	ldmia	r4!, {r2, r3}
	subs	r0, #1
	bne	1b
	pop	{r4, pc}
	.size timing_loop, . - timing_loop
