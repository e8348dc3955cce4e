/* void run_on_stack(void (*task)(void), void *top);
 *
 * Runs task with sp at top, as an RTOS runs a task, and comes back. The
 * caller's sp and ra wait in memory, not on the task's stack. a0 task,
 * a1 top; t0 scratch. Also for RV32E. */
	.section .text.run_on_stack, "ax", @progbits
	.global run_on_stack
	.type run_on_stack, @function
run_on_stack:
	la	t0, saved
	sw	sp, 0(t0)
	sw	ra, 4(t0)
	mv	sp, a1
	jalr	a0
	la	t0, saved
	lw	sp, 0(t0)
	lw	ra, 4(t0)
	ret
	.size run_on_stack, . - run_on_stack

	.section .bss.run_on_stack, "aw", @nobits
	.p2align 2
saved:
	.space 8

	.section .note.GNU-stack, "", @progbits
