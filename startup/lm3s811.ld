/* LM3S811: 64 KB flash at 0, 8 KB SRAM at 0x20000000. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 64K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(Reset_Handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.isr_vector))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .data : ALIGN(4)
  {
    __data_start__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > SRAM AT > FLASH
  __data_load__ = LOADADDR(.data);

  /* Zero area: variables, the frame buffer, and last of all the stack. Its load address is
     its run address (AT > SRAM): otherwise it continues .data's load address in flash, the
     linker may put both in one segment, and a loader that zero-fills a segment's memory size
     (QEMU's does) then writes zeros into flash. */
  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    *(.stack)
    . = ALIGN(4);
    __bss_end__ = .;
  } > SRAM AT > SRAM

  /* The firmware has no dynamic initialisation: every variable is constant-initialised. */
  .init_array : { __init_array_start__ = .; KEEP(*(.init_array*)) __init_array_end__ = .; } > FLASH
  ASSERT(__init_array_end__ == __init_array_start__, "firmware must not need static constructors")
}
