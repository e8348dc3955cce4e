/* The MPS2 AN505 board as QEMU models it (-M mps2-an505): a Cortex-M33
 * that starts in the secure state with its vector table at 0x10000000, the
 * secure alias of 4 MiB of SSRAM, which holds code, data and stack here.
 * QEMU loads the ELF's segments where they belong; newlib's semihosting
 * start-up (rdimon) clears .bss. */
MEMORY
{
    SSRAM (rwx) : ORIGIN = 0x10000000, LENGTH = 4M
}

ENTRY(reset_handler)

SECTIONS
{
    .text : {
        KEEP(*(.vectors))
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
    } > SSRAM
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > SSRAM
    .data : { *(.data .data.*) } > SSRAM
    .bss (NOLOAD) : {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SSRAM
    end = .;
    __end__ = .;
    __stack_top = ORIGIN(SSRAM) + LENGTH(SSRAM);
}
