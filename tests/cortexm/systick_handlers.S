/* SysTick handlers for interrupts.c, one chosen at build time; each
 * counts into ticks. Thumb code for ARMv6-M and up.
 *
 * HANDLER_SMALL: a handler with 8 bytes of locals and no register of the
 * interrupted code saved besides the eight the exception stacks.
 * HANDLER_DEEP: one that calls a function with a 512-byte local, which
 * calls one that saves r4-r11, as C functions that need them do, and
 * logs them with the stacked r0-r3 and r12. Both take the same
 * instructions whatever interrupts.c is built with. */
	.syntax unified
	.thumb

/* interrupt_log's entries, of thirteen words each. */
#define LOG_ENTRIES 1024

	.section .text.systick_handler, "ax", %progbits
	.global systick_handler
	.type systick_handler, %function
	.p2align 1
systick_handler:
#if defined(HANDLER_SMALL)
	sub	sp, #8
	ldr	r0, =ticks
	ldr	r1, [r0]
	adds	r1, #1
	str	r1, [r0]
	str	r1, [sp]
	str	r1, [sp, #4]
	add	sp, #8
	bx	lr
#elif defined(HANDLER_DEEP)
	mov	r0, sp				/* the exception's frame: r0-r3, r12 */
	push	{r0, lr}
	bl	deep_call
	pop	{r0, pc}

/* A function with a 512-byte local, the first and last words of which it
 * writes, that calls one that saves r4-r11 below it. r0 the frame. */
	.type deep_call, %function
deep_call:
	push	{r0, lr}
	sub	sp, #256
	sub	sp, #256
	movs	r1, #0
	str	r1, [sp]
	mov	r2, sp
	adds	r2, #255
	adds	r2, #253
	str	r1, [r2]
	bl	save_registers
	add	sp, #256
	add	sp, #256
	pop	{r0, pc}

/* Saves r4-r11 and logs them after the frame's r0-r3 and r12 in entry
 * ticks % LOG_ENTRIES of interrupt_log (interrupts.c): what a handler sees
 * of the code it interrupted. r0 the frame. */
	.type save_registers, %function
save_registers:
	push	{r4-r7, lr}
	mov	r4, r8
	mov	r5, r9
	mov	r6, r10
	mov	r7, r11
	push	{r4-r7}
	ldr	r1, =ticks
	ldr	r2, [r1]
	adds	r3, r2, #1
	str	r3, [r1]
	ldr	r3, =LOG_ENTRIES - 1
	ands	r2, r3
	movs	r3, #4 * 13
	muls	r2, r3, r2
	ldr	r1, =interrupt_log
	adds	r1, r2
	ldm	r0!, {r2-r6}
	stm	r1!, {r2-r6}
	mov	r0, sp
	adds	r0, #16				/* r4-r7, then r8-r11 */
	ldm	r0!, {r2-r5}
	stm	r1!, {r2-r5}
	mov	r0, sp
	ldm	r0!, {r2-r5}
	stm	r1!, {r2-r5}
	pop	{r4-r7}
	mov	r8, r4
	mov	r9, r5
	mov	r10, r6
	mov	r11, r7
	pop	{r4-r7, pc}
#else
#error "define HANDLER_SMALL or HANDLER_DEEP"
#endif
	.ltorg
	.size systick_handler, . - systick_handler

	.section .note.GNU-stack, "", %progbits
