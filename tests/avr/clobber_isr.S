/* A timer interrupt handler written as avr-gcc allows one to be: it uses
 * r0, avr-gcc's __tmp_reg__, without saving it, and leaves a new value
 * there each time. It does so only when it interrupts the compression
 * (hmac_sha256_compress_avr up to COMPRESS_WORDS words on), since avr-libc's
 * own memcpy and avr-gcc's prologues keep r0 for an instruction or two too.
 * clobbers counts those interrupts. CLOBBER, r0 unless the build says, is
 * the register it spoils: r2 makes the control, which the compression must
 * not survive.
 *
 * Clobbers: CLOBBER only; r24, r25, r30, r31 and SREG are saved. */
#include <avr/io.h>

/* COMPRESS_WORDS, which the driver reads off the built library. */
#include "compress_words.h"

#ifndef CLOBBER
#define CLOBBER r0
#endif

    .section .bss
    .global clobbers
clobbers:
    .skip 2

    .text
    .global TIMER0_COMPA_vect
TIMER0_COMPA_vect:
    push r24
    in r24, _SFR_IO_ADDR(SREG)
    push r24
    push r25
    push r30
    push r31
    /* The interrupted address: pushed low byte first, so it is at SP+7 (low)
     * and SP+6 (high), above the five bytes pushed here. */
    in r30, _SFR_IO_ADDR(SPL)
    in r31, _SFR_IO_ADDR(SPH)
    ldd r24, Z+7
    ldd r25, Z+6
    subi r24, lo8(pm(hmac_sha256_compress_avr))
    sbci r25, hi8(pm(hmac_sha256_compress_avr))
    cpi r24, lo8(COMPRESS_WORDS)
    ldi r30, hi8(COMPRESS_WORDS)
    cpc r25, r30
    brsh 1f
    lds CLOBBER, TCNT1L
    lds r24, clobbers
    lds r25, clobbers + 1
    adiw r24, 1
    sts clobbers, r24
    sts clobbers + 1, r25
1:  pop r31
    pop r30
    pop r25
    pop r24
    out _SFR_IO_ADDR(SREG), r24
    pop r24
    reti
