/* void run_on_stack(void (*task)(void), void *top);
 *
 * Runs task in thread mode on the process stack (PSP) with its top at top,
 * as an RTOS runs a task, and comes back to the main stack. Exceptions
 * meanwhile use the main stack. r0 task, r1 top; r4 keeps CONTROL. Thumb
 * code for ARMv6-M and up. */
	.syntax unified
	.thumb
	.section .text.run_on_stack, "ax", %progbits
	.global run_on_stack
	.type run_on_stack, %function
	.p2align 1
run_on_stack:
	push	{r4, lr}
	msr	psp, r1
	mrs	r4, control
	movs	r2, #2				/* SPSEL: the process stack */
	orrs	r2, r4
	msr	control, r2
	isb
	blx	r0
	msr	control, r4
	isb
	pop	{r4, pc}
	.size run_on_stack, . - run_on_stack

	.section .note.GNU-stack, "", %progbits
