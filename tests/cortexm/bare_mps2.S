/* The bare machine of configuration.c on QEMU's MPS2 AN385 (bare.h): the
 * vectors, reset, semihosting output and exit, SysTick, and a fault
 * handler that prints the faulting address and the CFSR and ends the run
 * at once. ARMv6-M instructions only, so that one file serves the M0 and
 * the M3; r9 is left alone (bare_clobber_r9 apart), and nothing here reads
 * data through it, so that a fault reports even when r9 is lost.
 *
 * Built with TRAP_UNALIGNED, reset sets CCR.UNALIGN_TRP: every unaligned
 * word or halfword access then faults (ARMv7-M ARM, B3.2.8). */

	.syntax unified
	.thumb

#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define APPLICATION_EXIT 0x20026
#define RUN_TIME_ERROR 0x20023
#define CCR 0xe000ed14
#define CCR_UNALIGN_TRP 8
#define CFSR 0xe000ed28
#define SYST_CSR 0xe000e010
#define SYST_RVR_OFFSET 4
#define SYST_CVR_OFFSET 8
/* ENABLE, TICKINT and CLKSOURCE: the processor's clock. */
#define SYST_RUN 7
/* The interrupted PC in the frame the exception pushed. */
#define FRAME_PC 24

	.macro FUNCTION name
	.global \name
	.type \name, %function
	.thumb_func
\name:
	.endm

/* The initial stack, reset, then NMI to PendSV faults, then SysTick. */
	.section .vectors, "a"
	.word	__stack_top
	.word	reset_handler
	.rept	13
	.word	fault_handler
	.endr
	.word	systick_handler

	.text
FUNCTION reset_handler
#ifdef __PIC__
	/* The static base of a -msingle-pic-base build, which the loader of a
	 * position-independent application sets. */
	ldr	r0, =__got_start
	mov	r9, r0
#endif
#ifdef TRAP_UNALIGNED
	ldr	r0, =CCR
	ldr	r1, [r0]
	movs	r2, #CCR_UNALIGN_TRP
	orrs	r1, r2
	str	r1, [r0]
	/* QEMU, as the core, takes the new setting from here on. */
	dsb
	isb
#endif
	ldr	r0, =__bss_start__
	ldr	r1, =__bss_end__
	movs	r2, #0
1:	cmp	r0, r1
	bhs	2f
	stm	r0!, {r2}
	b	1b
2:	bl	main
	bl	bare_exit

FUNCTION bare_write
	mov	r1, r0
	movs	r0, #SYS_WRITE0
	bkpt	0xab
	bx	lr

FUNCTION bare_exit
	ldr	r1, =APPLICATION_EXIT
	cmp	r0, #0
	beq	1f
	ldr	r1, =RUN_TIME_ERROR
1:	movs	r0, #SYS_EXIT
	bkpt	0xab
	b	.

FUNCTION bare_timer_start
	ldr	r1, =SYST_CSR
	str	r0, [r1, #SYST_RVR_OFFSET]
	movs	r2, #0
	str	r2, [r1, #SYST_CVR_OFFSET]
	movs	r2, #SYST_RUN
	str	r2, [r1]
	bx	lr

FUNCTION bare_timer_stop
	ldr	r1, =SYST_CSR
	movs	r2, #0
	str	r2, [r1]
	bx	lr

/* tick(pc) as a tail call: it returns through the EXC_RETURN in lr. Only
 * the builds that start the timer define tick. */
	.weak	tick
FUNCTION systick_handler
	mrs	r0, msp
	ldr	r0, [r0, #FRAME_PC]
	ldr	r1, =tick
	bx	r1

FUNCTION bare_lost_r9
	ldr	r0, =lost_text
	bl	bare_write
	movs	r0, #1
	bl	bare_exit

FUNCTION bare_clobber_r9
	mov	r2, r9
	/* FIPS 180-4's first initial hash word, for a working variable. */
	ldr	r1, =0x6a09e667
	mov	r9, r1
1:	subs	r0, #1
	bne	1b
	mov	r9, r2
	bx	lr

/* "fault pc P cfsr C", each in hex. */
FUNCTION fault_handler
	mrs	r0, msp
	ldr	r4, [r0, #FRAME_PC]
	ldr	r0, =fault_text
	bl	bare_write
	mov	r0, r4
	bl	write_hex
	ldr	r0, =cfsr_text
	bl	bare_write
	ldr	r0, =CFSR
	ldr	r0, [r0]
	bl	write_hex
	ldr	r0, =newline_text
	bl	bare_write
	movs	r0, #1
	bl	bare_exit

/* r0 as eight hex digits. */
write_hex:
	push	{lr}
	sub	sp, #12
	mov	r1, sp
	movs	r3, #8
1:	lsrs	r2, r0, #28
	lsls	r0, r0, #4
	cmp	r2, #10
	blo	2f
	adds	r2, #'a' - '0' - 10
2:	adds	r2, #'0'
	strb	r2, [r1]
	adds	r1, #1
	subs	r3, #1
	bne	1b
	strb	r3, [r1]
	mov	r0, sp
	bl	bare_write
	add	sp, #12
	pop	{pc}

	.section .rodata
lost_text:
	.asciz	"r9 lost\n"
fault_text:
	.asciz	"fault pc "
cfsr_text:
	.asciz	" cfsr "
newline_text:
	.asciz	"\n"

	.section .note.GNU-stack, "", %progbits
