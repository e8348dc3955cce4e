#include "hmac_sha256.h"

#include <string.h>

#ifdef __AVR__
#include <avr/pgmspace.h>
#endif

enum { RING_WORDS = 16, LENGTH_OFFSET = 56, FIRST_PAD_BYTE = 0x80, BLOCK_MASK = HMAC_SHA256_BLOCK_BYTES - 1 };

/* start and start_P set it, finish and verify clear it. 32 bits, so that
 * memory that was never a started context matches it one time in 2^32. */
static const uint32_t LIVE = 0x4c49d6b3UL;

/* Macros only because C99 has no portable spelling for these. */
#if defined(__GNUC__)
#define ALWAYS_INLINE static inline __attribute__((always_inline))
#define NOINLINE __attribute__((noinline))
#else
#define ALWAYS_INLINE static inline
#define NOINLINE
#endif

/* On the AVR, the library's tables (K, the self-test's) stay in flash.
 * PROGMEM data goes into .progmem.data, which avr-ld places in link order
 * after the program's own PROGMEM data; avr-libc's linker scripts put
 * .progmem.gcc* right after the vectors, before all of that. On the parts
 * with more than 64 KiB of flash other .progmem.gcc_* data linked first can
 * still push the tables above 64 KiB, beyond lpm and 16-bit pointers: there
 * a table is known by its 24-bit address and read with elpm. TABLE_ADDRESS
 * is a macro because only a table's name gives that address. */
#ifdef __AVR__
#define TABLE_STORAGE __attribute__((section(".progmem.gcc_sha256")))
#else
#define TABLE_STORAGE
#endif
#ifdef __AVR_HAVE_ELPM__
typedef uint_farptr_t table_address;
#define TABLE_ADDRESS(table) pgm_get_far_address(table)
ALWAYS_INLINE uint32_t table_word(table_address table, uint8_t i) { return pgm_read_dword_far(table + 4 * (uint32_t)i); }
ALWAYS_INLINE void table_copy(uint32_t *to, table_address table, size_t n) { memcpy_PF(to, table, n); }
/* elpm goes through RAMPZ, which the caller gets back as it was. */
ALWAYS_INLINE uint8_t tables_open(void) { return RAMPZ; }
ALWAYS_INLINE void tables_close(uint8_t rampz) { RAMPZ = rampz; }
#elif defined(__AVR__)
typedef const uint32_t *table_address;
#define TABLE_ADDRESS(table) (table)
ALWAYS_INLINE uint32_t table_word(table_address table, uint8_t i) { return pgm_read_dword(&table[i]); }
ALWAYS_INLINE void table_copy(uint32_t *to, table_address table, size_t n) { memcpy_P(to, table, n); }
ALWAYS_INLINE uint8_t tables_open(void) { return 0; }
ALWAYS_INLINE void tables_close(uint8_t unused) { (void)unused; }
#else
typedef const uint32_t *table_address;
#define TABLE_ADDRESS(table) (table)
ALWAYS_INLINE uint32_t table_word(table_address table, uint8_t i) { return table[i]; }
ALWAYS_INLINE void table_copy(uint32_t *to, table_address table, size_t n) { memcpy(to, table, n); }
ALWAYS_INLINE uint8_t tables_open(void) { return 0; }
ALWAYS_INLINE void tables_close(uint8_t unused) { (void)unused; }
#endif

#ifdef HMAC_SHA256_AVR_ASSEMBLY
#ifdef __cplusplus
extern "C" {
#endif
void hmac_sha256_wipe_avr(void *p, size_t n);
void hmac_sha256_copy_state_avr(uint32_t to[HMAC_SHA256_STATE_WORDS], table_address table);
#ifdef __cplusplus
}
#endif
/* A state table from flash: memcpy_P and memcpy_PF take 9 cycles a byte,
 * hmac_sha256_avr.S 5. It leaves RAMPZ at the table's, which the caller
 * gives back. */
ALWAYS_INLINE void copy_state_table(uint32_t to[HMAC_SHA256_STATE_WORDS], table_address table)
{
    hmac_sha256_copy_state_avr(to, table);
}
#else
ALWAYS_INLINE void copy_state_table(uint32_t to[HMAC_SHA256_STATE_WORDS], table_address table)
{
    table_copy(to, table, HMAC_SHA256_STATE_WORDS * sizeof to[0]);
}
#endif

#ifdef HMAC_SHA256_AVR_ASSEMBLY
/* avr-gcc stores through X with an add and a subtract around each byte,
 * 7 cycles a byte (a tenth of what finish does); hmac_sha256_avr.S takes
 * 3. A call the compiler cannot look into, so the stores stay. */
static void wipe(void *p, size_t n) { hmac_sha256_wipe_avr(p, n); }
#else
/* Four bytes a pass. */
static void wipe(void *p, size_t n)
{
    volatile uint8_t *bytes = (volatile uint8_t *)p;
    for (; n >= 4; n -= 4, bytes += 4) {
        bytes[0] = 0;
        bytes[1] = 0;
        bytes[2] = 0;
        bytes[3] = 0;
    }
    while (n--)
        *bytes++ = 0;
}
#endif

/* The compressions' and the padding's frames hold copies of the states
 * and of the working variables in spill slots that no C can name; once
 * they have returned, only a frame of the same depth overwrites them. So
 * each compression records in the context the lowest stack address it
 * reaches, and finish, last, clears the stack from there up to its own
 * frame: what the library used since start, at any optimisation level and
 * from whatever depth each call came, and no more.
 *
 * stack_bottom gives the lowest stack address the code that calls it has
 * written, to the byte: the stack pointer on the ARM and RISC-V, whose
 * stacks are full descending, one above SP on the AVR, where SP points at
 * the next free byte. Elsewhere (the hosts) it is the address of a local
 * in a function never inlined: a little deeper than the caller's frame,
 * and a call, so that the caller keeps nothing below its stack pointer in
 * a red zone. STACK_ALIGN is what the ABI keeps the stack pointer a
 * multiple of (at least 4, for the wipe's word stores), STACK_SLACK what
 * the wipe allocates beyond the depth it clears where stack_bottom is
 * only an estimate. */
#if defined(__GNUC__) && defined(__arm__)
enum { STACK_ALIGN = 8, STACK_SLACK = 0 };
ALWAYS_INLINE uintptr_t stack_bottom(void)
{
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}
#elif defined(__GNUC__) && defined(__riscv)
#ifdef __riscv_32e
enum { STACK_ALIGN = 4, STACK_SLACK = 0 };
#else
enum { STACK_ALIGN = 16, STACK_SLACK = 0 };
#endif
ALWAYS_INLINE uintptr_t stack_bottom(void)
{
    uintptr_t sp;
    __asm__ volatile("mv %0, sp" : "=r"(sp));
    return sp;
}
#elif defined(__GNUC__) && defined(__AVR__)
enum { STACK_ALIGN = 4, STACK_SLACK = 0 };
ALWAYS_INLINE uintptr_t stack_bottom(void)
{
#ifdef __AVR_SP8__
    uint8_t sp;
    __asm__ volatile("in %0, __SP_L__" : "=r"(sp));
#else
    uint16_t sp;
    __asm__ volatile("in %A0, __SP_L__\n\tin %B0, __SP_H__" : "=r"(sp));
#endif
    return (uintptr_t)sp + 1;
}
#else
enum { STACK_ALIGN = 16, STACK_SLACK = 256 };
static NOINLINE void locate_stack(uintptr_t *at)
{
    volatile uint8_t here = 0;
    *at = (uintptr_t)&here;
}

static inline uintptr_t stack_bottom(void)
{
    uintptr_t at;
    locate_stack(&at);
    return at;
}
#endif

/* How far below the recorded depth the wipe starts: room for the frames of
 * what a compression calls beside the point that records (memcpy, and at
 * -O0 the helpers that are not inlined), and for the registers a Cortex-M
 * stacks when an exception comes in at the deepest point (r0-r3 and r12,
 * the lowest five of the eight words). */
enum { WIPE_MARGIN = 32 };

/* The record's value before anything is recorded, and what its check word
 * is the record XOR. */
static const uintptr_t NO_STACK = (uintptr_t)-1;
static const uintptr_t STACK_SEAL = (uintptr_t)0x3c6ef372UL;

ALWAYS_INLINE void set_stack_record(struct hmac_sha256_stack *record, uintptr_t low)
{
    record->low = low;
    record->seal = low ^ STACK_SEAL;
}

/* The recorded depth, or NO_STACK where the record is not one the library
 * made (stale or random bytes). */
ALWAYS_INLINE uintptr_t stack_record(const struct hmac_sha256_stack *record)
{
    return (record->low ^ STACK_SEAL) == record->seal ? record->low : NO_STACK;
}

/* Records that the calling code reaches down to here, and below bytes
 * further where it is about to call an assembly compression that writes
 * that much below its caller's stack pointer. */
ALWAYS_INLINE void mark_stack(struct hmac_sha256_stack *record, uintptr_t below)
{
    uintptr_t low = stack_bottom() - below;
    if (low < stack_record(record))
        set_stack_record(record, low);
}

/* Zeroes n bytes from p, a word at a time from a multiple of 4. Always
 * inlined, even at -O0: the frame of a call would lie below the area. */
ALWAYS_INLINE void clear_stack_area(volatile uint8_t *p, size_t n)
{
    volatile uint32_t *words = (volatile uint32_t *)(volatile void *)p;
    volatile uint8_t *bytes;
    for (; n >= 4; n -= 4)
        *words++ = 0;
    for (bytes = (volatile uint8_t *)words; n > 0; n--)
        *bytes++ = 0;
}

/* Where the wipe for a recorded depth starts, WIPE_MARGIN bytes below it
 * on the stack pointer's alignment, and the bytes to allocate below top,
 * the public function's stack pointer, to reach there; none when low is
 * not below top. */
struct stack_wipe {
    uintptr_t bottom;
    size_t bytes;
};

static NOINLINE struct stack_wipe plan_stack_wipe(uintptr_t low, uintptr_t top)
{
    struct stack_wipe plan;
    plan.bottom = low > WIPE_MARGIN ? low - WIPE_MARGIN : 0;
    plan.bottom = (plan.bottom + (STACK_ALIGN - 1)) & ~(uintptr_t)(STACK_ALIGN - 1);
    plan.bytes = low < top ? (size_t)(top - plan.bottom) + STACK_SLACK : 0;
    return plan;
}

/* The wipe, in the public function that ends a MAC, after the calls that
 * did the work: the area is allocated in that function's own frame, which
 * moves the stack pointer down first (an interrupt taken meanwhile stacks
 * its registers below the area, not inside it), and everything from the
 * area up to that frame is the library's dead stack. A wipe in a function
 * of its own would leave its frame, which it cannot clear, over frames
 * that held key state; the public function's frame lies over those of
 * the other public functions only, which hold pointers and lengths, and
 * so is kept small: the plan is made in a call (its frame lies in the
 * area), and the rest is written out here, since the frame of a call
 * would lie below the area. The area ends at most at the stack pointer
 * it was allocated from, so it starts at or below the plan's bottom, from
 * where it is cleared. Macros because an allocation in the caller's
 * frame can only be written in the caller; a C99 variable-length array
 * where the compiler has no alloca. */
#if defined(__GNUC__)
#define STACK_AREA(area, n) volatile uint8_t *area = (volatile uint8_t *)__builtin_alloca(n)
#elif defined(_MSC_VER)
#include <malloc.h>
#define STACK_AREA(area, n) volatile uint8_t *area = (volatile uint8_t *)_alloca(n)
#else
#define STACK_AREA(area, n) volatile uint8_t area[n]
#endif
#define WIPE_STACK(low)                                                                                                \
    do {                                                                                                               \
        struct stack_wipe wipe_plan = plan_stack_wipe(low, stack_bottom());                                            \
        if (wipe_plan.bytes > 0) {                                                                                     \
            STACK_AREA(wipe_area, wipe_plan.bytes);                                                                    \
            size_t wipe_start = (uintptr_t)wipe_area < wipe_plan.bottom                                                \
                                    ? (size_t)(wipe_plan.bottom - (uintptr_t)wipe_area)                                \
                                    : 0;                                                                               \
            clear_stack_area(wipe_area + wipe_start, wipe_plan.bytes - wipe_start);                                    \
        }                                                                                                              \
    } while (0)

/* Registers. An interrupt handler stacks the registers it uses, and the
 * hardware (Cortex-M) the caller-saved ones, wherever the stack pointer is
 * at the time, below the library's frames or on another stack, where no
 * wipe of the library's reaches. So every public function zeroes the
 * caller-saved registers last (the callee-saved ones the library restores
 * to the caller's values): a handler taken between calls finds no key or
 * MAC word in them. Nothing is done on a host. */
#if defined(__GNUC__) && defined(__arm__)
ALWAYS_INLINE void scrub_scratch_registers(void)
{
    __asm__ volatile("movs r0, #0\n\tmovs r1, #0\n\tmovs r2, #0\n\tmovs r3, #0\n\tmov r12, r0"
                     :
                     :
                     : "r0", "r1", "r2", "r3", "r12", "cc", "memory");
}
#elif defined(__GNUC__) && defined(__AVR__)
ALWAYS_INLINE void scrub_scratch_registers(void)
{
    __asm__ volatile("clr r0\n\tclr r18\n\tclr r19\n\tclr r20\n\tclr r21\n\tclr r22\n\tclr r23\n\tclr r24\n\t"
                     "clr r25\n\tclr r26\n\tclr r27\n\tclr r30\n\tclr r31"
                     :
                     :
                     : "r0", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r30", "r31",
                       "memory");
}
#elif defined(__GNUC__) && defined(__riscv) && defined(__riscv_32e)
ALWAYS_INLINE void scrub_scratch_registers(void)
{
    __asm__ volatile("li t0, 0\n\tli t1, 0\n\tli t2, 0\n\tli a0, 0\n\tli a1, 0\n\tli a2, 0\n\tli a3, 0\n\t"
                     "li a4, 0\n\tli a5, 0"
                     :
                     :
                     : "t0", "t1", "t2", "a0", "a1", "a2", "a3", "a4", "a5", "memory");
}
#elif defined(__GNUC__) && defined(__riscv)
ALWAYS_INLINE void scrub_scratch_registers(void)
{
    __asm__ volatile("li t0, 0\n\tli t1, 0\n\tli t2, 0\n\tli t3, 0\n\tli t4, 0\n\tli t5, 0\n\tli t6, 0\n\t"
                     "li a0, 0\n\tli a1, 0\n\tli a2, 0\n\tli a3, 0\n\tli a4, 0\n\tli a5, 0\n\tli a6, 0\n\tli a7, 0"
                     :
                     :
                     : "t0", "t1", "t2", "t3", "t4", "t5", "t6", "a0", "a1", "a2", "a3", "a4", "a5", "a6",
                       "a7", "memory");
}
#else
ALWAYS_INLINE void scrub_scratch_registers(void) {}
#endif

/* With HMAC_SHA256_MASK_INTERRUPTS, every stretch with key words in
 * registers (a compression, the copies of the states, the digest, the
 * compare of a MAC) runs with interrupts masked, and ends by zeroing every
 * register the compiler may use before it lets them in again: a handler of
 * any depth then stacks no key word. The mask is PRIMASK on the Cortex-M,
 * SREG's I bit on the AVR and mstatus.MIE on RISC-V (machine mode), each
 * given back as it was. A stretch is one compression at most, so a long
 * update takes interrupts between its blocks. The frame pointer (r7 in
 * Thumb code, Y on the AVR, s0 on RISC-V) and the ARM platform register r9
 * are left alone: the compiler would refuse the first, and an RTOS may
 * keep its data pointer in the second. */
#ifdef HMAC_SHA256_MASK_INTERRUPTS
#if defined(__GNUC__) && defined(__arm__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
typedef uint32_t interrupt_mask;
ALWAYS_INLINE interrupt_mask mask_interrupts(void)
{
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask) : : "memory");
    return primask;
}
ALWAYS_INLINE void unmask_interrupts(interrupt_mask primask)
{
    __asm__ volatile("msr primask, %0" : : "r"(primask) : "memory");
}
ALWAYS_INLINE void scrub_registers(void)
{
    __asm__ volatile("movs r0, #0\n\tmovs r1, #0\n\tmovs r2, #0\n\tmovs r3, #0\n\tmovs r4, #0\n\tmovs r5, #0\n\t"
                     "movs r6, #0\n\tmov r8, r0\n\tmov r10, r0\n\tmov r11, r0\n\tmov r12, r0\n\tmov lr, r0"
                     :
                     :
                     : "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r8", "r10", "r11", "r12", "lr", "cc", "memory");
}
#elif defined(__GNUC__) && defined(__AVR__)
typedef uint8_t interrupt_mask;
ALWAYS_INLINE interrupt_mask mask_interrupts(void)
{
    uint8_t sreg;
    __asm__ volatile("in %0, __SREG__\n\tcli" : "=r"(sreg) : : "memory");
    return sreg;
}
ALWAYS_INLINE void unmask_interrupts(interrupt_mask sreg) { __asm__ volatile("out __SREG__, %0" : : "r"(sreg) : "memory"); }
ALWAYS_INLINE void scrub_registers(void)
{
    __asm__ volatile("clr r0\n\tclr r2\n\tclr r3\n\tclr r4\n\tclr r5\n\tclr r6\n\tclr r7\n\tclr r8\n\tclr r9\n\t"
                     "clr r10\n\tclr r11\n\tclr r12\n\tclr r13\n\tclr r14\n\tclr r15\n\tclr r16\n\tclr r17\n\t"
                     "clr r18\n\tclr r19\n\tclr r20\n\tclr r21\n\tclr r22\n\tclr r23\n\tclr r24\n\tclr r25\n\t"
                     "clr r26\n\tclr r27\n\tclr r30\n\tclr r31"
                     :
                     :
                     : "r0", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                       "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r30",
                       "r31", "memory");
}
#elif defined(__GNUC__) && defined(__riscv)
/* csrrci rd, mstatus, 8 and csrrs x0, mstatus, rs (csrs) spelled as .insn
 * (SYSTEM opcode, funct3 6 and 2, CSR 0x300), which every assembler takes
 * whether or not its -march names Zicsr. */
typedef uintptr_t interrupt_mask;
enum { MSTATUS_MIE = 8 };
ALWAYS_INLINE interrupt_mask mask_interrupts(void)
{
    uintptr_t mstatus;
    __asm__ volatile(".insn i 0x73, 6, %0, x8, 0x300" : "=r"(mstatus) : : "memory");
    return mstatus;
}
ALWAYS_INLINE void unmask_interrupts(interrupt_mask mstatus)
{
    __asm__ volatile(".insn i 0x73, 2, x0, %0, 0x300" : : "r"(mstatus & MSTATUS_MIE) : "memory");
}
#ifdef __riscv_32e
ALWAYS_INLINE void scrub_registers(void)
{
    __asm__ volatile("li t0, 0\n\tli t1, 0\n\tli t2, 0\n\tli a0, 0\n\tli a1, 0\n\tli a2, 0\n\tli a3, 0\n\t"
                     "li a4, 0\n\tli a5, 0\n\tli s1, 0"
                     :
                     :
                     : "t0", "t1", "t2", "a0", "a1", "a2", "a3", "a4", "a5", "s1", "memory");
}
#else
ALWAYS_INLINE void scrub_registers(void)
{
    __asm__ volatile("li t0, 0\n\tli t1, 0\n\tli t2, 0\n\tli t3, 0\n\tli t4, 0\n\tli t5, 0\n\tli t6, 0\n\t"
                     "li a0, 0\n\tli a1, 0\n\tli a2, 0\n\tli a3, 0\n\tli a4, 0\n\tli a5, 0\n\tli a6, 0\n\t"
                     "li a7, 0\n\tli s1, 0\n\tli s2, 0\n\tli s3, 0\n\tli s4, 0\n\tli s5, 0\n\tli s6, 0\n\t"
                     "li s7, 0\n\tli s8, 0\n\tli s9, 0\n\tli s10, 0\n\tli s11, 0"
                     :
                     :
                     : "t0", "t1", "t2", "t3", "t4", "t5", "t6", "a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7",
                       "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "memory");
}
#endif
#else
#error "HMAC_SHA256_MASK_INTERRUPTS knows the Cortex-M (PRIMASK), the AVR (SREG) and RISC-V in machine mode (mstatus)"
#endif
ALWAYS_INLINE interrupt_mask begin_key_stretch(void) { return mask_interrupts(); }
ALWAYS_INLINE void end_key_stretch(interrupt_mask mask)
{
    scrub_registers();
    unmask_interrupts(mask);
}
#else
typedef uint8_t interrupt_mask;
ALWAYS_INLINE interrupt_mask begin_key_stretch(void) { return 0; }
ALWAYS_INLINE void end_key_stretch(interrupt_mask mask) { (void)mask; }
#endif

/* The assembly compressions, one file an architecture; each assembles to
 * nothing elsewhere, and only the one selected below is called. */
#ifdef __cplusplus
extern "C" {
#endif
void hmac_sha256_compress_avr(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
void hmac_sha256_compress_message_avr(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS],
                                      const uint8_t *message);
void hmac_sha256_compress_armv7m(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
/* The message's block at any byte address. */
void hmac_sha256_compress_message_armv7m(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS],
                                         const uint8_t *message);
void hmac_sha256_compress_armv6m(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
void hmac_sha256_compress_rv32(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS]);
/* The message's block at any byte address; at a word-aligned one. */
void hmac_sha256_compress_message_rv32(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS],
                                       const uint8_t *message);
void hmac_sha256_compress_message_aligned_rv32(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t block[RING_WORDS],
                                               const uint8_t *message);
#ifdef __cplusplus
}
#endif

/* The bytes of stack each assembly compression writes below its caller's
 * stack pointer: its saved registers, the words it keeps on the stack and,
 * on the AVR, the return address the call pushes. The C records that depth
 * after each call (after, so that the call is not made a tail call from a
 * frame that is gone), and the wipe clears down to it; whoever changes what
 * a .S file pushes changes its figure here. */
#ifdef __AVR_3_BYTE_PC__
enum { AVR_RETURN_ADDRESS_BYTES = 3 };
#else
enum { AVR_RETURN_ADDRESS_BYTES = 2 };
#endif
#ifdef __AVR_HAVE_ELPM__
enum { AVR_RAMPZ_BYTES = 1 };
#else
enum { AVR_RAMPZ_BYTES = 0 };
#endif
enum {
    /* r2-r17, r28 and r29, RAMPZ where there is one, the entry state, and
     * the block's address (in the schedules, the view's in its place). */
    AVR_COMPRESSION_STACK_BYTES = AVR_RETURN_ADDRESS_BYTES + 18 + AVR_RAMPZ_BYTES + 32 + 2,
    /* r0, r4-r8, r10, r11 and lr, and four spill words and a pad. */
    ARMV7M_COMPRESSION_STACK_BYTES = 36 + 20,
    /* r0, r4-r7 and lr, r8, r10 and r11, and seven words of frame. */
    ARMV6M_COMPRESSION_STACK_BYTES = 24 + 12 + 28,
    /* s0-s4 and the state pointer in a frame of 32, the psABI's 16-byte multiple. */
    RV32_COMPRESSION_STACK_BYTES = 32
};

#ifdef HMAC_SHA256_AVR_ASSEMBLY

/* hmac_sha256_avr.S: it takes the chaining value and the block where the
 * context keeps them, and works in the words around both. */
static void sha256_compress(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                            struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_avr(state, w);
    mark_stack(record, AVR_COMPRESSION_STACK_BYTES);
}

/* The assembly reads a whole block where it lies in the message, with no
 * copy first. */
ALWAYS_INLINE int block_from_message(const uint8_t *message)
{
    (void)message;
    return 1;
}
static void compress_message(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                             const uint8_t *message, struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_message_avr(state, w, message);
    mark_stack(record, AVR_COMPRESSION_STACK_BYTES);
}

#elif defined(HMAC_SHA256_ARMV7M_ASSEMBLY)

static void sha256_compress(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                            struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_armv7m(state, w);
    mark_stack(record, ARMV7M_COMPRESSION_STACK_BYTES);
}

/* ARMv7-M loads a word from any byte address in normal memory, so the
 * assembly reads a whole block straight from the message into the block:
 * no copy first, which costs more than the byte swap itself. Code built
 * with -mno-unaligned-access (for CCR.UNALIGN_TRP, which makes such a
 * load fault) has no __ARM_FEATURE_UNALIGNED, and there only a message
 * at a word address goes straight in; the alignment is the caller's, not
 * a secret. */
#ifdef __ARM_FEATURE_UNALIGNED
ALWAYS_INLINE int block_from_message(const uint8_t *message)
{
    (void)message;
    return 1;
}
#else
ALWAYS_INLINE int block_from_message(const uint8_t *message) { return ((uintptr_t)message & 3) == 0; }
#endif
static void compress_message(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                             const uint8_t *message, struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_message_armv7m(state, w, message);
    mark_stack(record, ARMV7M_COMPRESSION_STACK_BYTES);
}

#elif defined(HMAC_SHA256_ARMV6M_ASSEMBLY)

static void sha256_compress(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                            struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_armv6m(state, w);
    mark_stack(record, ARMV6M_COMPRESSION_STACK_BYTES);
}

#elif defined(HMAC_SHA256_RV32_ASSEMBLY)

static void sha256_compress(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                            struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_rv32(state, w);
    mark_stack(record, RV32_COMPRESSION_STACK_BYTES);
}

#if defined(__riscv_zbb) || defined(__riscv_zbkb)
/* The rotate forms load the message a word at a time, and a word load
 * needs a word address: an RV32 core may trap on any other, or take a trap
 * to emulate the load. So only a message at a word address goes straight
 * in, under an entry of its own name, so that this file and a .S built
 * for the RV32I form do not link; the alignment is the caller's, not a
 * secret. */
ALWAYS_INLINE int block_from_message(const uint8_t *message) { return ((uintptr_t)message & 3) == 0; }
static void compress_message(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                             const uint8_t *message, struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_message_aligned_rv32(state, w, message);
    mark_stack(record, RV32_COMPRESSION_STACK_BYTES);
}
#else
/* The RV32I form reads the message a byte at a time, which costs it what
 * the byte swap would, so a block goes straight in from any address. */
ALWAYS_INLINE int block_from_message(const uint8_t *message)
{
    (void)message;
    return 1;
}
static void compress_message(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                             const uint8_t *message, struct hmac_sha256_stack *record)
{
    hmac_sha256_compress_message_rv32(state, w, message);
    mark_stack(record, RV32_COMPRESSION_STACK_BYTES);
}
#endif

#else

enum { ROUNDS = 64, ROLES = 8, ROLE_MASK = ROLES - 1 };
static const uint32_t SHR3_MASK = 0x1fffffffUL, SHR10_MASK = 0x003fffffUL;

/* The 8-bit AVR has no barrel shifter. avr-gcc moves bytes for a rotation by
 * 8, 16 or 24 bits and needs a few instructions for one by a single bit, but
 * turns any other constant amount into a loop of one-bit passes (about 224
 * cycles). So every rotation below is a byte rotation plus at most three
 * one-bit steps. At -Os GCC would call the sigmas rather than inline them,
 * which costs more than they do, and the rounds must be inlined for the
 * roles of a..h to become fixed offsets: hence ALWAYS_INLINE. */

/* FIPS 180-4, 4.2.2. On the AVR they stay in flash, which saves 256 bytes
 * of RAM (see TABLE_STORAGE for where). */
static const uint32_t K[ROUNDS] TABLE_STORAGE = {
    0x428a2f98UL, 0x71374491UL, 0xb5c0fbcfUL, 0xe9b5dba5UL, 0x3956c25bUL, 0x59f111f1UL, 0x923f82a4UL,
    0xab1c5ed5UL, 0xd807aa98UL, 0x12835b01UL, 0x243185beUL, 0x550c7dc3UL, 0x72be5d74UL, 0x80deb1feUL,
    0x9bdc06a7UL, 0xc19bf174UL, 0xe49b69c1UL, 0xefbe4786UL, 0x0fc19dc6UL, 0x240ca1ccUL, 0x2de92c6fUL,
    0x4a7484aaUL, 0x5cb0a9dcUL, 0x76f988daUL, 0x983e5152UL, 0xa831c66dUL, 0xb00327c8UL, 0xbf597fc7UL,
    0xc6e00bf3UL, 0xd5a79147UL, 0x06ca6351UL, 0x14292967UL, 0x27b70a85UL, 0x2e1b2138UL, 0x4d2c6dfcUL,
    0x53380d13UL, 0x650a7354UL, 0x766a0abbUL, 0x81c2c92eUL, 0x92722c85UL, 0xa2bfe8a1UL, 0xa81a664bUL,
    0xc24b8b70UL, 0xc76c51a3UL, 0xd192e819UL, 0xd6990624UL, 0xf40e3585UL, 0x106aa070UL, 0x19a4c116UL,
    0x1e376c08UL, 0x2748774cUL, 0x34b0bcb5UL, 0x391c0cb3UL, 0x4ed8aa4aUL, 0x5b9cca4fUL, 0x682e6ff3UL,
    0x748f82eeUL, 0x78a5636fUL, 0x84c87814UL, 0x8cc70208UL, 0x90befffaUL, 0xa4506cebUL, 0xbef9a3f7UL,
    0xc67178f2UL,
};

ALWAYS_INLINE uint32_t ror1(uint32_t x) { return x >> 1 | x << 31; }
ALWAYS_INLINE uint32_t rol1(uint32_t x) { return x << 1 | x >> 31; }
ALWAYS_INLINE uint32_t ror8(uint32_t x) { return x >> 8 | x << 24; }
ALWAYS_INLINE uint32_t ror16(uint32_t x) { return x >> 16 | x << 16; }
ALWAYS_INLINE uint32_t rol8(uint32_t x) { return x << 8 | x >> 24; }

/* FIPS 180-4, 4.1.2, with the rotations built as above. Where two rotations
 * end in the same one-bit direction, the steps are taken once on their XOR:
 * ROTR13 ^ ROTR22 is ROTL2(ROTL1(ROTR16 x) ^ ROTR24 x), for example. The
 * shifts are masked rotations, because GCC makes x >> 10 a loop of ten
 * one-bit passes. */
ALWAYS_INLINE uint32_t big_sigma0(uint32_t x)
{
    uint32_t rotr2 = ror1(ror1(x));
    uint32_t rotr13_rotr22 = rol1(rol1(rol1(ror16(x)) ^ rol8(x)));
    return rotr2 ^ rotr13_rotr22;
}

ALWAYS_INLINE uint32_t big_sigma1(uint32_t x)
{
    uint32_t rotr8 = ror8(x);
    uint32_t rotr6 = rol1(rol1(rotr8));
    uint32_t rotr11_rotr25 = ror1(ror1(ror1(rotr8)) ^ rol8(x));
    return rotr6 ^ rotr11_rotr25;
}

ALWAYS_INLINE uint32_t small_sigma0(uint32_t x)
{
    uint32_t rotr7 = rol1(ror8(x));
    uint32_t rotr18 = ror1(ror1(ror16(x)));
    return rotr7 ^ rotr18 ^ (ror1(ror1(ror1(x))) & SHR3_MASK);
}

ALWAYS_INLINE uint32_t small_sigma1(uint32_t x)
{
    uint32_t rotr17 = ror1(ror16(x));
    uint32_t rotr19 = ror1(ror1(rotr17));
    return rotr17 ^ rotr19 ^ (ror1(ror1(ror8(x))) & SHR10_MASK);
}

ALWAYS_INLINE uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }

/* Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)). This round's a ^ b is the next
 * round's b ^ c, so the caller carries it in bc and one XOR is new. */
ALWAYS_INLINE uint32_t maj(uint32_t a, uint32_t b, uint32_t *bc)
{
    uint32_t ab = a ^ b;
    uint32_t result = b ^ (ab & *bc);
    *bc = ab;
    return result;
}

/* Turns four bytes in big-endian order into the word they spell, in place.
 * On a little-endian machine that is a byte swap, which avr-gcc would
 * otherwise make a call to a library routine. */
static inline void big_endian_to_word(uint32_t *word)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint8_t *p = (uint8_t *)word, t;
    t = p[0], p[0] = p[3], p[3] = t;
    t = p[1], p[1] = p[2], p[2] = t;
#else
    const uint8_t *p = (const uint8_t *)word;
    *word = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
#endif
}

/* FIPS 180-4, 6.2.2 steps 3 and 4 for round t = base + r, with base a
 * multiple of 8, r in 0..7 a constant, and w[r] holding W[t]. The working
 * variables do not move: a of round t is v[-t & 7], b is v[(1-t) & 7] and
 * so on, so only the new a and e are written, at places fixed by r. Eight
 * rounds to a pass, not sixteen: sixteen measured slower on the AVR, for
 * twice the flash. */
ALWAYS_INLINE void sha256_round(uint32_t v[ROLES], const uint32_t *w, table_address k, uint8_t base, uint8_t r,
                                uint32_t *bc)
{
    uint32_t *a = &v[(ROLES - r) & ROLE_MASK], *b = &v[(ROLES + 1 - r) & ROLE_MASK];
    uint32_t *d = &v[(ROLES + 3 - r) & ROLE_MASK], *e = &v[(ROLES + 4 - r) & ROLE_MASK];
    uint32_t *f = &v[(ROLES + 5 - r) & ROLE_MASK], *g = &v[(ROLES + 6 - r) & ROLE_MASK];
    uint32_t *h = &v[(ROLES + 7 - r) & ROLE_MASK];
    uint32_t t1 = *h + big_sigma1(*e) + ch(*e, *f, *g) + table_word(k, (uint8_t)(base + r)) + w[r];
    uint32_t t2 = big_sigma0(*a) + maj(*a, *b, bc);
    *d += t1;
    *h = t1 + t2;
}

/* FIPS 180-4, 6.2.2 step 1 for t >= 16, in a ring of sixteen words: slot
 * t & 15 holds W[t-16] and becomes W[t]. The half of the ring that holds
 * that slot is here, at r, the other half there, so that with r a constant
 * every word is at a fixed offset from one of them: W[t-2] is here[r-2] or
 * there[r+6], W[t-7] here[r-7] or there[r+1], W[t-15] here[r+1] or
 * there[0]. */
ALWAYS_INLINE void schedule(uint32_t *here, const uint32_t *there, uint8_t r)
{
    uint32_t w2 = r >= 2 ? here[r - 2] : there[r + 6];
    uint32_t w7 = r >= 7 ? here[r - 7] : there[r + 1];
    uint32_t w15 = r <= 6 ? here[r + 1] : there[0];
    here[r] += small_sigma1(w2) + w7 + small_sigma0(w15);
}

/* Compresses the block that w holds as bytes into state. The block becomes
 * the schedule ring in place: reached through a pointer, its words are
 * within the AVR's 63-byte load offset, where a frame that held them too
 * would not be. */
static NOINLINE void sha256_compress(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                                     struct hmac_sha256_stack *record)
{
    table_address k = TABLE_ADDRESS(K);
    uint8_t rampz = tables_open();
    uint32_t v[ROLES], bc;
    uint8_t i;
    mark_stack(record, 0);
    for (i = 0; i < RING_WORDS; i++)
        big_endian_to_word(&w[i]);
    memcpy(v, state, sizeof v);
    bc = v[1] ^ v[2];
    /* After every eight rounds the roles are back in their first places. */
    for (i = 0; i < ROUNDS; i += ROLES) {
        uint32_t *here = w + (i & ROLES), *there = w + (~i & ROLES);
        if (i >= RING_WORDS) {
            schedule(here, there, 0);
            schedule(here, there, 1);
            schedule(here, there, 2);
            schedule(here, there, 3);
            schedule(here, there, 4);
            schedule(here, there, 5);
            schedule(here, there, 6);
            schedule(here, there, 7);
        }
        sha256_round(v, here, k, i, 0, &bc);
        sha256_round(v, here, k, i, 1, &bc);
        sha256_round(v, here, k, i, 2, &bc);
        sha256_round(v, here, k, i, 3, &bc);
        sha256_round(v, here, k, i, 4, &bc);
        sha256_round(v, here, k, i, 5, &bc);
        sha256_round(v, here, k, i, 6, &bc);
        sha256_round(v, here, k, i, 7, &bc);
    }
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++)
        state[i] += v[i];
    wipe(v, sizeof v);
    tables_close(rampz);
}

#endif

#if !defined(HMAC_SHA256_ARMV7M_ASSEMBLY) && !defined(HMAC_SHA256_AVR_ASSEMBLY) && \
    !defined(HMAC_SHA256_RV32_ASSEMBLY)
/* Elsewhere update copies every block into the context first and never
 * takes the branch that calls this; it is what that branch would mean. */
ALWAYS_INLINE int block_from_message(const uint8_t *message)
{
    (void)message;
    return 0;
}
static inline void compress_message(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                                    const uint8_t *message, struct hmac_sha256_stack *record)
{
    memcpy(w, message, HMAC_SHA256_BLOCK_BYTES);
    sha256_compress(state, w, record);
}
#endif

/* One compression, of the block or straight from the message: a stretch
 * with key words in registers. With the masking it is never inlined: the
 * longest stretch is then one function, which tests/cortexm_test.py
 * times. */
#ifdef HMAC_SHA256_MASK_INTERRUPTS
#define KEY_STRETCH NOINLINE
#else
#define KEY_STRETCH
#endif
static KEY_STRETCH void compress_block(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                                       struct hmac_sha256_stack *record)
{
    interrupt_mask mask = begin_key_stretch();
    sha256_compress(state, w, record);
    end_key_stretch(mask);
}

static KEY_STRETCH void compress_block_from(uint32_t state[HMAC_SHA256_STATE_WORDS], uint32_t w[RING_WORDS],
                                            const uint8_t *message, struct hmac_sha256_stack *record)
{
    interrupt_mask mask = begin_key_stretch();
    compress_message(state, w, message, record);
    end_key_stretch(mask);
}

static inline void store_be32(uint8_t *p, uint32_t x)
{
    p[0] = (uint8_t)(x >> 24);
    p[1] = (uint8_t)(x >> 16);
    p[2] = (uint8_t)(x >> 8);
    p[3] = (uint8_t)x;
}

/* The copies of the states pass through registers, and the ones memcpy
 * uses, below this frame, are recorded with it. */
static void begin(struct hmac_sha256 *ctx)
{
    ctx->used = 0;
    ctx->length[0] = 0;
    ctx->length[1] = 0;
    ctx->live = LIVE;
    set_stack_record(&ctx->stack, NO_STACK);
    mark_stack(&ctx->stack, 0);
}

void hmac_sha256_start(struct hmac_sha256 *ctx, const uint32_t inner[8], const uint32_t outer[8])
{
    interrupt_mask mask = begin_key_stretch();
    memcpy(ctx->state, inner, sizeof ctx->state);
    memcpy(ctx->outer, outer, sizeof ctx->outer);
    end_key_stretch(mask);
    begin(ctx);
    scrub_scratch_registers();
}

static void start_from_tables(struct hmac_sha256 *ctx, table_address inner, table_address outer)
{
    uint8_t rampz = tables_open();
    interrupt_mask mask = begin_key_stretch();
    copy_state_table(ctx->state, inner);
    copy_state_table(ctx->outer, outer);
    end_key_stretch(mask);
    tables_close(rampz);
    begin(ctx);
    scrub_scratch_registers();
}

#ifdef __AVR__
/* In parentheses: on the big AVRs hmac_sha256.h makes the name a macro.
 * This is the function for 16-bit pointers, which reach the first 64 KiB
 * of flash. */
void(hmac_sha256_start_P)(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
#ifdef __AVR_HAVE_ELPM__
    start_from_tables(ctx, (uint16_t)inner, (uint16_t)outer);
#else
    start_from_tables(ctx, inner, outer);
#endif
}
#else
/* Program memory is ordinary memory here. */
void hmac_sha256_start_P(struct hmac_sha256 *ctx, const uint32_t *inner, const uint32_t *outer)
{
    hmac_sha256_start(ctx, inner, outer);
}
#endif

#ifdef __AVR_HAVE_ELPM__
void hmac_sha256_start_PF(struct hmac_sha256 *ctx, uint_farptr_t inner, uint_farptr_t outer)
{
    start_from_tables(ctx, inner, outer);
}
#endif

/* Adds n to the two-word count. The high word takes the carry (a form
 * the ARM and RISC-V compilers make an add with carry of) and, where
 * size_t is wider than 32 bits, n's high bits (a shift that folds to 0
 * where it is not). */
ALWAYS_INLINE void count_bytes(uint32_t count[2], size_t n)
{
#ifdef __AVR__
    /* avr-gcc makes the form below a 32-bit 0 or 1 and a 32-bit add; a
     * branch on the carry (the length is public) costs a third. size_t
     * has 16 bits here. */
    count[0] += n;
    if (count[0] < n)
        count[1]++;
#else
    uint32_t low = count[0] + (uint32_t)n;
    count[1] += (uint32_t)((uint64_t)n >> 16 >> 16) + (uint32_t)(low < (uint32_t)n);
    count[0] = low;
#endif
}

/* Whatever bytes the context holds, the index stays in the block. */
static inline uint8_t used_bytes(const struct hmac_sha256 *ctx) { return (uint8_t)(ctx->used & BLOCK_MASK); }

#ifdef HMAC_SHA256_AVR_ASSEMBLY
/* The same steps in three stages: what fills the buffered block, the
 * whole blocks straight from the message, and the rest. Across the
 * assembly's call only the context, the message pointer, the length and
 * the buffered count stay live, which halves the registers avr-gcc saves
 * (a 64-byte update is some fifty cycles shorter). The empty asm
 * statements hide from it what it would otherwise keep in saved registers
 * as well: the members' addresses and the loop's starting values. */
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)data;
    uint8_t used;
    if (ctx->live != LIVE)
        return;
    used = used_bytes(ctx);
    count_bytes(ctx->length, length);
    if (used > 0) {
        size_t n = HMAC_SHA256_BLOCK_BYTES - used;
        if (length < n)
            n = length;
        memcpy((uint8_t *)ctx->block + used, bytes, n);
        used = (uint8_t)(used + n);
        bytes += n;
        length -= n;
        __asm__("" : "+r"(ctx));
        if (used == HMAC_SHA256_BLOCK_BYTES) {
            compress_block(ctx->state, ctx->block, &ctx->stack);
            used = 0;
        }
    }
    /* Here either nothing is buffered or nothing is left. */
    for (; length >= HMAC_SHA256_BLOCK_BYTES; length -= HMAC_SHA256_BLOCK_BYTES) {
        compress_block_from(ctx->state, ctx->block, bytes, &ctx->stack);
        bytes += HMAC_SHA256_BLOCK_BYTES;
        __asm__("" : "+r"(ctx), "+r"(bytes), "+r"(length));
    }
    if (length > 0)
        memcpy((uint8_t *)ctx->block + used, bytes, length);
    ctx->used = (uint8_t)(used + length);
    scrub_scratch_registers();
}
#else
void hmac_sha256_update(struct hmac_sha256 *ctx, const void *data, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)data;
    uint8_t *block = (uint8_t *)ctx->block;
    uint8_t used;
    if (ctx->live != LIVE)
        return;
    used = used_bytes(ctx);
    count_bytes(ctx->length, length);
    while (length > 0) {
        uint8_t room = (uint8_t)(HMAC_SHA256_BLOCK_BYTES - used);
        uint8_t n = length < room ? (uint8_t)length : room;
        /* n is a whole block only when nothing is buffered. */
        if (n == HMAC_SHA256_BLOCK_BYTES && block_from_message(bytes)) {
            compress_block_from(ctx->state, ctx->block, bytes, &ctx->stack);
        } else {
            memcpy(block + used, bytes, n);
            used = (uint8_t)(used + n);
            if (used == HMAC_SHA256_BLOCK_BYTES) {
                compress_block(ctx->state, ctx->block, &ctx->stack);
                used = 0;
            }
        }
        bytes += n;
        length -= n;
    }
    ctx->used = used;
    scrub_scratch_registers();
}
#endif

/* FIPS 180-4, 5.1.1: the padding of the ctx->used bytes in the block, with a
 * length that counts the key block hashed into the starting state. The
 * digest of state goes to out. */
static NOINLINE void pad_and_digest(struct hmac_sha256 *ctx, uint32_t state[HMAC_SHA256_STATE_WORDS],
                                    uint8_t out[HMAC_SHA256_MAC_BYTES])
{
    uint8_t *block = (uint8_t *)ctx->block;
    /* The length in bits, the key block's included, mod 2^64. */
    uint32_t low = ctx->length[0] + HMAC_SHA256_BLOCK_BYTES;
    uint32_t high = ctx->length[1] + (uint32_t)(low < HMAC_SHA256_BLOCK_BYTES);
    uint8_t used = used_bytes(ctx), i;
    interrupt_mask mask;
    block[used++] = FIRST_PAD_BYTE;
    if (used > LENGTH_OFFSET) {
        memset(block + used, 0, HMAC_SHA256_BLOCK_BYTES - used);
        compress_block(state, ctx->block, &ctx->stack);
        used = 0;
    }
    memset(block + used, 0, LENGTH_OFFSET - used);
    store_be32(block + LENGTH_OFFSET, high << 3 | (uint8_t)(low >> 24) >> 5);
    store_be32(block + LENGTH_OFFSET + 4, low << 3);
    compress_block(state, ctx->block, &ctx->stack);
    mask = begin_key_stretch();
    for (i = 0; i < HMAC_SHA256_STATE_WORDS; i++)
        store_be32(out + 4 * i, state[i]);
    end_key_stretch(mask);
}

/* Writes the MAC and wipes the context; returns the depth the library
 * reached since start. */
static NOINLINE uintptr_t finish_mac(struct hmac_sha256 *ctx, uint8_t mac[32])
{
    uintptr_t low = NO_STACK;
    if (ctx->live == LIVE) {
        /* The inner digest is the outer hash's message: it goes straight
         * into the block. */
        pad_and_digest(ctx, ctx->state, (uint8_t *)ctx->block);
        ctx->used = HMAC_SHA256_MAC_BYTES;
        ctx->length[0] = HMAC_SHA256_MAC_BYTES;
        ctx->length[1] = 0;
        pad_and_digest(ctx, ctx->outer, mac);
        low = stack_record(&ctx->stack);
    } else {
        /* A dead context's state is zero, and a MAC from it is one that
         * anyone can compute: none is given. */
        memset(mac, 0, HMAC_SHA256_MAC_BYTES);
    }
    wipe(ctx, sizeof *ctx);
    return low;
}

/* The work is a call deeper than the wipe's area, which clears it (see
 * WIPE_STACK). The caller-saved registers are cleared before the wipe too:
 * an interrupt taken in it stacks them below the area. */
void hmac_sha256_finish(struct hmac_sha256 *ctx, uint8_t mac[32])
{
    uintptr_t low = finish_mac(ctx, mac);
    scrub_scratch_registers();
    WIPE_STACK(low);
    scrub_scratch_registers();
}

/* Finishes and compares the first n bytes of the MAC with tag, n at most
 * 32: 1 when they are equal and the context was live, 0 otherwise; low
 * gets the depth to wipe from. Every one of the n bytes is compared,
 * whatever the first difference. */
static NOINLINE int finish_and_compare(struct hmac_sha256 *ctx, const uint8_t *tag, uint8_t n, uintptr_t *low)
{
    uint8_t computed[HMAC_SHA256_MAC_BYTES], difference = 0, i;
    unsigned live = ctx->live == LIVE;
    interrupt_mask mask;
    *low = finish_mac(ctx, computed);
    mask = begin_key_stretch();
    for (i = 0; i < n; i++)
        difference |= (uint8_t)(computed[i] ^ tag[i]);
    end_key_stretch(mask);
    wipe(computed, sizeof computed);
    /* 0 - 1 wraps to all ones; 1..255 - 1 stays below 256. */
    return (int)(live & (((unsigned)difference - 1u) >> 8));
}

int hmac_sha256_verify(struct hmac_sha256 *ctx, const uint8_t mac[32])
{
    uintptr_t low;
    int equal = finish_and_compare(ctx, mac, HMAC_SHA256_MAC_BYTES, &low);
    scrub_scratch_registers();
    WIPE_STACK(low);
    scrub_scratch_registers();
    return equal;
}

int hmac_sha256_verify_truncated(struct hmac_sha256 *ctx, const uint8_t *mac, size_t n)
{
    /* n is public. A length out of range compares nothing, but the context
     * is finished and wiped all the same. */
    unsigned valid = n >= HMAC_SHA256_MIN_TAG_BYTES && n <= HMAC_SHA256_MAC_BYTES;
    uintptr_t low;
    int equal = (int)valid & finish_and_compare(ctx, mac, valid ? (uint8_t)n : 0, &low);
    scrub_scratch_registers();
    WIPE_STACK(low);
    scrub_scratch_registers();
    return equal;
}

/* RFC 4231, test case 2: the key "Jefe"'s two states (hmac-prehash's tables
 * for it), the message "what do ya want for nothing?" as big-endian words,
 * and its HMAC-SHA-256, also as words. On the AVR they stay in flash with
 * K. */
enum { SELF_TEST_MESSAGE_WORDS = 7, MAC_WORDS = HMAC_SHA256_MAC_BYTES / 4 };
static const uint32_t SELF_TEST_INNER[HMAC_SHA256_STATE_WORDS] TABLE_STORAGE = {
    0x655da7faUL, 0xcc434b37UL, 0x5a1cd5cbUL, 0x0692ee0eUL,
    0xa47a23d3UL, 0x4c3af449UL, 0xdba21ae2UL, 0x78c7500cUL,
};
static const uint32_t SELF_TEST_OUTER[HMAC_SHA256_STATE_WORDS] TABLE_STORAGE = {
    0x0eafe3d5UL, 0x13412e6cUL, 0x6a6a2febUL, 0x2d375accUL,
    0x51a4fd47UL, 0x6db095e8UL, 0x23bfa18aUL, 0x52f141d5UL,
};
static const uint32_t SELF_TEST_MESSAGE[SELF_TEST_MESSAGE_WORDS] TABLE_STORAGE = {
    0x77686174UL, 0x20646f20UL, 0x79612077UL, 0x616e7420UL,
    0x666f7220UL, 0x6e6f7468UL, 0x696e673fUL,
};
static const uint32_t SELF_TEST_MAC[MAC_WORDS] TABLE_STORAGE = {
    0x5bdcc146UL, 0xbf60754eUL, 0x6a042426UL, 0x089575c7UL,
    0x5a003f08UL, 0x9d273983UL, 0x9dec58b9UL, 0x64ec3843UL,
};

int hmac_sha256_self_test(void)
{
    /* Light on RAM, for the ATtiny85's 512 bytes: the states are read from
     * the tables and the message goes in a word at a time. */
    struct hmac_sha256 ctx;
    uint8_t mac[HMAC_SHA256_MAC_BYTES], word[4];
    uint8_t rampz = tables_open(), i;
    table_address message = TABLE_ADDRESS(SELF_TEST_MESSAGE), expected = TABLE_ADDRESS(SELF_TEST_MAC);
    start_from_tables(&ctx, TABLE_ADDRESS(SELF_TEST_INNER), TABLE_ADDRESS(SELF_TEST_OUTER));
    for (i = 0; i < SELF_TEST_MESSAGE_WORDS; i++) {
        store_be32(word, table_word(message, i));
        hmac_sha256_update(&ctx, word, sizeof word);
    }
    for (i = 0; i < MAC_WORDS; i++)
        store_be32(mac + 4 * i, table_word(expected, i));
    tables_close(rampz);
    /* verify wipes the context and the stack; the rest is public. */
    return hmac_sha256_verify(&ctx, mac);
}
