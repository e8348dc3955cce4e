/* void timing_loop(uint32_t iterations, uint32_t words[4]);
 *
 * A loop whose cycles follow from the cores' documented timings, the
 * check of the timing model in tests/riscv_timing.py. Each line's cycles
 * as Hazard3 / SiFive E31 (../shared timings: Hazard3's "Instruction
 * Cycle Counts", the E31 Core Complex Manual 3.2-3.3), mispredictions
 * apart:
 *
 *   c.addi16sp sp, -16     1 / 1
 *   c.swsp ra, 12(sp)      1 / 1
 * 1:
 *   lw   t0, 0(a1)         2 / 2    the next instruction uses t0
 *   add  t1, t0, t0        1 / 1
 *   lw   t2, 4(a1)         1 / 2    Hazard3: t2 is only the store's data
 *   sw   t2, 8(a1)         1 / 1
 *   lbu  t3, 12(a1)        1 / 2    E31: used two instructions later
 *   addi t4, t1, 1         1 / 1
 *   add  t5, t3, t4        1 / 1
 *   jal  ra, leaf          2 / 1
 *   (leaf) c.jr ra         2 / 1
 *   bne  t0, t0, 2f        1 / 1    never taken
 *   beq  t0, t0, 3f        3 / 1    Hazard3: taken, to a 32-bit
 *                                   instruction at 2 mod 4
 * 3:
 *   addi a0, a0, -1        1 / 1
 *   c.bnez a0, 1b          2 / 1    taken, 1 / 1 the last time
 * 2:
 *   c.lwsp ra, 12(sp)      1 / 1
 *   c.addi16sp sp, 16      1 / 1
 *   c.jr ra                2 / 1
 *
 * For n > 2 iterations: Hazard3 19n + 5 cycles, E31 16n + 5 plus three
 * for each misprediction of a 2-bit counter per branch that starts weakly
 * not taken and predicts taken only for a target seen before (the jal,
 * the leaf's return, the beq and the bnez the first time, the bnez the
 * last time, and the final return: 6), in 13n + 5 instructions. a0 > 0;
 * clobbers t0-t5 and words[2]. */
	.text
	.global timing_loop
	.type timing_loop, @function
	.p2align 2
timing_loop:
	c.addi16sp sp, -16
	c.swsp	ra, 12(sp)
1:
	.option push
	.option norvc
	lw	t0, 0(a1)
	add	t1, t0, t0
	lw	t2, 4(a1)
	sw	t2, 8(a1)
	lbu	t3, 12(a1)
	addi	t4, t1, 1
	add	t5, t3, t4
	jal	ra, leaf
	bne	t0, t0, 2f
	beq	t0, t0, 3f
	.option pop
	c.nop
3:
	.option push
	.option norvc
	addi	a0, a0, -1
	.option pop
	c.bnez	a0, 1b
2:
	c.lwsp	ra, 12(sp)
	c.addi16sp sp, 16
	c.jr	ra
leaf:
	c.jr	ra
	.size timing_loop, . - timing_loop
