/* The MPS2 AN385 board as QEMU models it (-M mps2-an385): a Cortex-M3 with
 * 4 MiB of code memory at 0 and 4 MiB of RAM at 0x20000000. QEMU loads the
 * ELF's segments where they belong, RAM ones included, so nothing is copied
 * at start-up; newlib's semihosting start-up (rdimon) clears .bss and finds
 * its stack and heap through the debugger interface. */
MEMORY
{
    CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(reset_handler)

SECTIONS
{
    .text : {
        KEEP(*(.vectors))
        /* The assembly compressions, between two symbols that tell an
         * interrupt handler it came in one. */
        __compression_start = .;
        *(.text.hmac_sha256_compress_armv7m .text.hmac_sha256_compress_armv6m)
        __compression_end = .;
        *(.text .text.*)
        KEEP(*(.init))
        KEEP(*(.fini))
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > CODE
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE
    .data : { *(.data .data.*) } > RAM
    /* The global offset table of a -fPIC build, an output section of its
     * own: ld counts the offsets into it from the section's start, where
     * r9 points. */
    .got : {
        __got_start = .;
        *(.got .got.*)
    } > RAM
    .bss (NOLOAD) : {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > RAM
    end = .;
    __end__ = .;
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
