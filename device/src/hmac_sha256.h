/* HMAC-SHA-256 (RFC 2104) that starts from the two pre-hashed states of
 * HMAC-SHA2_keyData.h instead of the raw key: the SHA-256 chaining values
 * after the first block of the inner and of the outer hash.
 *
 * Plain C99 that also compiles as C++. No allocation; nothing beyond
 * <stdint.h>, <stddef.h> and <string.h> (and <avr/pgmspace.h>, and on the
 * parts with more than 64 KiB of flash <inttypes.h>, on the AVR).
 * It builds for any Arduino core: hmac_sha256_start_P is there on every
 * platform, and where program memory is ordinary memory (the ARM, ESP32
 * and RISC-V cores, whose <avr/pgmspace.h> makes PROGMEM empty) it reads
 * the tables as hmac_sha256_start does.
 * On the AVR cores with movw and lpm Rd, Z+ (all but the reduced avrtiny
 * core) the compression is the assembly of hmac_sha256_avr.S, on ARMv7-M
 * (Cortex-M3, M4, M7) that of hmac_sha256_armv7m.S, on ARMv6-M (Cortex-M0,
 * M0+) that of hmac_sha256_armv6m.S, the ARM ones for little-endian data
 * only (a -mbig-endian build has the C), on little-endian RV32 with the
 * full register file (not RV32E) that of hmac_sha256_rv32.S; define
 * HMAC_SHA256_PORTABLE when compiling hmac_sha256.c and the .S files to
 * use the C compression there too. Each .S file includes this header and
 * takes its choice from the macros below, so the C and the assembly
 * agree when they are built with the same flags.
 *
 * The context holds key-equivalent state: finish and verify wipe it, and
 * the stack the library used since start (down to the deepest address any
 * call on the context reached), and leave it dead. Every call on one
 * context must run on one stack: not some in one RTOS task and some in
 * another, nor split between a task and an interrupt handler on the main
 * stack. start and start_P make it live; on a context that is not live
 * (finished, verified, or never started, whatever bytes it holds), update
 * does nothing, finish writes 32 zero bytes and verify returns 0. No
 * content of a context makes them touch memory outside it, but for the
 * stack the library used, whose depth it records beside a check word.
 *
 * Every public function zeroes the caller-saved registers before it
 * returns. Define HMAC_SHA256_MASK_INTERRUPTS when compiling hmac_sha256.c
 * to run every stretch with key words in registers (one compression at
 * most) with interrupts masked and its registers zeroed after: PRIMASK on
 * the Cortex-M, SREG's I bit on the AVR, mstatus.MIE on RISC-V in machine
 * mode. */
#ifndef HMAC_SHA256_H
#define HMAC_SHA256_H

#if defined(__AVR_TINY__)
#error "hmac_sha256 does not fit the reduced avrtiny core (ATtiny4 to 40, 102, 104): its code needs about 17 KB of flash, 4 KB at most there, and its context 189 bytes of RAM, 32 to 256 there"
#endif

#if defined(__AVR__) && defined(__AVR_HAVE_MOVW__) && defined(__AVR_HAVE_LPMX__) && !defined(__AVR_TINY__) && \
    !defined(HMAC_SHA256_PORTABLE)
#define HMAC_SHA256_AVR_ASSEMBLY 1
#endif
/* The ARM assemblies turn the message's bytes into words with little-endian
 * loads and rev. */
#if (defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__)) && defined(__ARMEL__) && !defined(HMAC_SHA256_PORTABLE)
#define HMAC_SHA256_ARMV7M_ASSEMBLY 1
#endif
#if defined(__ARM_ARCH_6M__) && defined(__ARMEL__) && !defined(HMAC_SHA256_PORTABLE)
#define HMAC_SHA256_ARMV6M_ASSEMBLY 1
#endif
/* The RV32 assembly keeps its state in 24 registers (RV32E has 15) and,
 * with Zbb or Zbkb, reads the message with little-endian loads and rev8. */
#if defined(__riscv) && __riscv_xlen == 32 && !defined(__riscv_32e) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(HMAC_SHA256_PORTABLE)
#define HMAC_SHA256_RV32_ASSEMBLY 1
#endif

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>
#ifdef __AVR_HAVE_ELPM__
#include <avr/pgmspace.h> /* pgm_get_far_address */
#include <inttypes.h>     /* avr-libc's uint_farptr_t */
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { HMAC_SHA256_STATE_WORDS = 8, HMAC_SHA256_BLOCK_BYTES = 64, HMAC_SHA256_MAC_BYTES = 32 };

/* The lowest stack address the library has reached since start, for the
 * wipe at the end, and a check word that makes stale or random bytes there
 * count for nothing. */
struct hmac_sha256_stack {
    uintptr_t low, seal;
};

struct hmac_sha256 {
    /* Message bytes taken so far, a 64-bit count as two words, the low one
     * first, which no target needs 64-bit arithmetic for; the key block
     * comes on top of them. First, with used and live, where the AVR
     * reaches them by a short offset. */
    uint32_t length[2];
    /* A value of the library's own from start until finish or verify: a
     * context with anything else there is dead. */
    uint32_t live;
    uint8_t used;
#ifdef __AVR__
    /* The assembly compression's working variables slide down from the
     * chaining value into these words; the outer compression uses state. */
    uint32_t scratch[HMAC_SHA256_STATE_WORDS];
#endif
    /* The inner hash's chaining value, then the outer state to finish with. */
    uint32_t state[HMAC_SHA256_STATE_WORDS];
    uint32_t outer[HMAC_SHA256_STATE_WORDS];
#ifdef __AVR__
    /* Two schedule words below the block and one above it, for the
     * assembly. The layout depends on __AVR__ alone, so that code built with
     * and without HMAC_SHA256_PORTABLE agrees on it. */
    uint32_t history[2];
#endif
    /* Message bytes not compressed yet; a compression then uses the same
     * memory for its schedule. */
    uint32_t block[HMAC_SHA256_BLOCK_BYTES / 4];
#if defined(__AVR__) || (defined(__riscv) && defined(__riscv_xlen) && __riscv_xlen == 32)
    /* The ring's first word again, where the AVR and the RV32 assemblies'
     * schedule reads it past the block; on RV32 too in every build, with
     * the assembly or the C. */
    uint32_t next;
#endif
    /* Last, so that no offset above moves. */
    struct hmac_sha256_stack stack;
};

/* Starts a MAC from the inner and outer tables. */
void hmac_sha256_start(struct hmac_sha256 *ctx, const uint32_t inner[8], const uint32_t outer[8]);

/* Adds length bytes of the message; any chunking, zero bytes included.
 * Nothing on a context that is not live. data is read as RAM, never as
 * program memory: on the AVR a PROGMEM message must be copied to RAM first.
 * A live context holds no pointers, so it may be copied (to MAC several
 * messages that share a prefix, say): each copy is then a MAC of its own
 * that finish or verify wipes; a copy dropped without them leaves
 * key-equivalent state where it lies. */
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length);

/* Writes the MAC and wipes the context; 32 zero bytes when it is not live. */
void hmac_sha256_finish(struct hmac_sha256 *ctx, uint8_t mac[32]);

/* Finishes and compares with a received MAC in constant time. Returns 1 when
 * they are equal and 0 otherwise (always 0 on a context that is not live);
 * wipes the context. */
int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32]);

enum { HMAC_SHA256_MIN_TAG_BYTES = 4 };

/* As hmac_sha256_verify for a tag of the MAC's first n bytes (RFC 2104,
 * section 5; RFC 4868's HMAC-SHA-256-128 has n = 16). n runs from 4 (the
 * 32-bit floor of NIST SP 800-107) to 32; any other n returns 0. The time
 * depends on n alone; the context is wiped whatever n is. */
int hmac_sha256_verify_truncated(struct hmac_sha256 *ctx, const uint8_t *mac, size_t n);

/* As hmac_sha256_start, with both tables in program memory, as the header
 * puts them: hmac_sha256_start_P(&ctx, ful_innerkey, ful_outerkey). The
 * same as hmac_sha256_start where program memory is ordinary memory, so
 * one sketch builds for every core. On the parts with more than 64 KiB of
 * flash it is the macro below, which reads the tables wherever they are. */
void hmac_sha256_start_P(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer);

/* A known-answer test of the whole library, for power-up (FIPS 140-3's
 * self-tests): RFC 4231 test case 2 from its precomputed states in flash
 * through start_P, update and verify. 1 when the MAC comes out right, 0 otherwise (a
 * broken build or a compression that does not compute SHA-256: no MAC of
 * this device can then be trusted). Wipes what it used. */
int hmac_sha256_self_test(void);

#ifdef __AVR_HAVE_ELPM__
/* As hmac_sha256_start_P for tables anywhere in flash, on the parts with
 * more than 64 KiB (ATmega1284P, ATmega2560): hmac_sha256_start_PF(&ctx,
 * pgm_get_far_address(ful_innerkey), pgm_get_far_address(ful_outerkey)). */
void hmac_sha256_start_PF(struct hmac_sha256 *ctx, uint_farptr_t inner, uint_farptr_t outer);

/* Not part of the interface: stops a build that gives start_P something
 * other than a table there. */
void hmac_sha256_start_P_needs_the_tables(void)
    __attribute__((error("on this part hmac_sha256_start_P takes the tables themselves (ful_innerkey, "
                         "ful_outerkey), not pointers to them: use hmac_sha256_start_PF with pgm_get_far_address")));
#endif

#ifdef __cplusplus
}
#endif

#ifdef __AVR_HAVE_ELPM__
/* There a 16-bit pointer reaches the first 64 KiB of flash only, and the
 * linker places PROGMEM data in link order: a sketch's own (fonts, images)
 * can push the tables above that. So start_P takes the tables' 24-bit
 * addresses, which only their names give (pgm_get_far_address): a pointer
 * in their place would lose the high byte, and stops the build. */
#ifdef __cplusplus
template <typename T> struct hmac_sha256_far_table {
#if __cplusplus >= 201103L
    static_assert(sizeof(T) == 0, "on this part hmac_sha256_start_P takes the tables themselves (ful_innerkey, "
                                  "ful_outerkey), not pointers to them: use hmac_sha256_start_PF with "
                                  "pgm_get_far_address");
#endif
};
template <size_t N> struct hmac_sha256_far_table<const uint32_t[N]> {
    enum { ok = 1 };
};
template <> struct hmac_sha256_far_table<const uint32_t[]> {
    enum { ok = 1 };
};
#define HMAC_SHA256_FAR_TABLE(table) \
    ((void)hmac_sha256_far_table<__typeof__(table)>::ok, pgm_get_far_address(table))
#else
#define HMAC_SHA256_FAR_TABLE(table)                                                                       \
    (__builtin_choose_expr(__builtin_types_compatible_p(__typeof__(table), const uint32_t[]), (void)0,     \
                           hmac_sha256_start_P_needs_the_tables()),                                        \
     pgm_get_far_address(table))
#endif
#define hmac_sha256_start_P(ctx, inner, outer) \
    hmac_sha256_start_PF((ctx), HMAC_SHA256_FAR_TABLE(inner), HMAC_SHA256_FAR_TABLE(outer))
#endif

#endif /* __ASSEMBLER__ */

#endif
