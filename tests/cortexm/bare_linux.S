/* The bare machine of configuration.c under qemu-arm's user mode (bare.h):
 * Linux's EABI system calls, svc 0 with the call's number in r7. The
 * big-endian builds run here, since none of the M-profile boards QEMU
 * models starts big-endian: qemu-armeb runs their BE8 code (instructions
 * little-endian, data big-endian, as an ARMv7-M or ARMv6-M core in
 * big-endian mode has them) on an A-profile core, which executes the
 * Thumb code of both. ARMv6-M instructions only. */

	.syntax unified
	.thumb

#define SYS_EXIT 1
#define SYS_WRITE 4
#define STDOUT 1

	.macro FUNCTION name
	.global \name
	.type \name, %function
	.thumb_func
\name:
	.endm

	.text
FUNCTION _start
	bl	main
	bl	bare_exit

FUNCTION bare_write
	push	{r7, lr}
	mov	r1, r0
	movs	r2, #0
1:	ldrb	r3, [r1, r2]
	cmp	r3, #0
	beq	2f
	adds	r2, #1
	b	1b
2:	movs	r0, #STDOUT
	movs	r7, #SYS_WRITE
	svc	#0
	pop	{r7, pc}

FUNCTION bare_exit
	cmp	r0, #0
	beq	1f
	movs	r0, #1
1:	movs	r7, #SYS_EXIT
	svc	#0
	b	.

	.section .note.GNU-stack, "", %progbits
