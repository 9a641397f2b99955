@ A small image for the Cortex-M3 core's tests of the exception model. The test pokes a
@ scenario number into SCENARIO before the first run (the core leaves SRAM alone at reset) and
@ reads the log back: LOG holds a count, then one word per entry. Interrupts 0..3 have their
@ own handlers; everything else is the default handler, a branch to itself.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ SCENARIO, 0x20000000
        .equ RETURNS, 0x20000004      @ nonzero: the hard fault handler returns
        .equ LOG,      0x20000100
        .equ NVIC,     0xE000E000
        .equ ISER0,    0x100
        .equ ISPR0,    0x200
        .equ IPR0,     0x400

        .global StackMem
        .set StackMem, 0x20000600      @ the stack's base: below it is "static data"
        .global StackTop
        .set StackTop, 0x20000800

        .text
vectors:
        .word StackTop
        .word reset + 1
        .word default_handler + 1      @ 2 NMI
        .word hard_fault + 1           @ 3
        .rept 12
        .word default_handler + 1
        .endr
        .word irq0 + 1                 @ 16
        .word irq1 + 1
        .word irq2 + 1
        .word irq3 + 1
        .rept 44
        .word default_handler + 1
        .endr

@ log r0 (keeps r0..r3 but r1, r2: the macro's own scratch)
        .macro LOGW reg
        ldr   r1, =LOG
        ldr   r2, [r1]
        adds  r2, #1
        str   r2, [r1]
        str   \reg, [r1, r2, lsl #2]
        .endm

        .macro PEND irq
        ldr   r1, =NVIC
        movs  r2, #(1 << \irq)
        str   r2, [r1, #ISPR0]
        .endm

        .global reset
        .type reset, %function
reset:
        ldr   r1, =LOG
        movs  r0, #0
        str   r0, [r1]
        ldr   r1, =RETURNS
        str   r0, [r1]
        @ priorities: IRQ0 2, IRQ1 1, IRQ2 3, IRQ3 0 (bytes, top three bits)
        ldr   r1, =NVIC
        ldr   r0, =0x00602040
        str   r0, [r1, #IPR0]
        movs  r0, #0x0F
        str   r0, [r1, #ISER0]
        ldr   r0, =SCENARIO
        ldr   r0, [r0]
        tbb   [pc, r0]
table:
        .byte (s_preempt - table) / 2
        .byte (s_primask - table) / 2
        .byte (s_basepri - table) / 2
        .byte (s_undefined - table) / 2
        .byte (s_busfault - table) / 2
        .byte (s_overflow - table) / 2
        .byte (s_it_block - table) / 2
        .byte (s_flash_write - table) / 2
        .byte (s_sysreg - table) / 2
        .byte (s_fault_returns - table) / 2
        .align 1

@ 0: IRQ0 pends IRQ1 (more urgent: preempts at once) and IRQ2 (less: tail-chained after IRQ0).
s_preempt:
        PEND  0
        b     done

@ 1: PRIMASK holds IRQ0 off until CPSIE.
s_primask:
        cpsid i
        PEND  0
        movs  r0, #1
        LOGW  r0
        cpsie i
        movs  r0, #2
        LOGW  r0
        b     done

@ 2: BASEPRI at priority 2 holds IRQ0 (2) off but lets IRQ1 (1) in; BASEPRI 0 lets IRQ0 in.
s_basepri:
        movs  r0, #0x40
        msr   basepri, r0
        PEND  0
        PEND  1
        mrs   r0, basepri
        LOGW  r0
        movs  r0, #0
        msr   basepri, r0
        movs  r0, #4
        LOGW  r0
        b     done

@ 3: an undefined instruction: the hard fault.
s_undefined:
        .global udf_site
udf_site:
        udf   #0
        b     done

@ 4: a load from where nothing is: a bus fault, escalated to the hard fault.
s_busfault:
        ldr   r0, =0x50000000
        .global bus_site
bus_site:
        ldr   r0, [r0]
        b     done

@ 5: recursion until the stack reaches into the static data.
s_overflow:
        movs  r0, #40                  @ 40 frames of 20 bytes: 800 of the stack's 512
        bl    deep
        b     done
        .type deep, %function
deep:
        push  {r4-r7, lr}
        subs  r0, #1
        beq   1f
        bl    deep
1:      pop   {r4-r7, pc}
        .size deep, . - deep

@ 6: an IT block that an interrupt may split (the test pends IRQ3 at the right cycle); IRQ3's
@ handler changes the flags. Z is set for the block: R4 must end 1 and R5 0.
s_it_block:
        movs  r4, #0
        movs  r5, #0
        movs  r0, #5
        cmp   r0, #5
        .global it_site
it_site:
        ite   eq
        moveq r4, #1
        movne r5, #1
        LOGW  r4
        LOGW  r5
        b     done

@ 7: a store to flash: a violation, no fault.
s_flash_write:
        movs  r0, #0
        ldr   r1, =0x100
        str   r0, [r1]
        movs  r0, #7
        LOGW  r0
        b     done

@ 8: a read of DFSR (the debug fault status), a system register nothing models: a violation, no fault.
s_sysreg:
        ldr   r1, =0xE000ED30
        ldr   r0, [r1]
        movs  r0, #8
        LOGW  r0
        b     done

@ 9: an undefined instruction with a hard fault handler that returns (RETURNS set): the
@ instruction faults again at once.
s_fault_returns:
        ldr   r1, =RETURNS
        movs  r0, #1
        str   r0, [r1]
        .global udf_again_site
udf_again_site:
        udf   #1
        b     done

done:
        movs  r0, #0xFF
        LOGW  r0
idle:   b     idle                  @ thread level: only an interrupt leaves it

        .type irq0, %function
irq0:
        movs  r0, #0x10
        LOGW  r0
        PEND  1
        PEND  2
        movs  r0, #0x11
        LOGW  r0
        bx    lr
        .size irq0, . - irq0

        .type irq1, %function
irq1:
        movs  r0, #0x20
        LOGW  r0
        mrs   r0, ipsr
        LOGW  r0
        mov   r0, lr                @ EXC_RETURN
        LOGW  r0
        bx    lr
        .size irq1, . - irq1

        .type irq2, %function
irq2:
        movs  r0, #0x30
        LOGW  r0
        bx    lr
        .size irq2, . - irq2

        .type irq3, %function
irq3:
        push  {lr}
        movs  r0, #0x40
        LOGW  r0
        movs  r0, #0
        cmp   r0, #1                @ Z clear, N set: the opposite of the IT block's flags
        pop   {pc}
        .size irq3, . - irq3

        .type hard_fault, %function
hard_fault:
        movs  r0, #0xF3
        LOGW  r0
        ldr   r0, [sp, #24]         @ the stacked return address: the faulting instruction
        LOGW  r0
        ldr   r0, =RETURNS
        ldr   r0, [r0]
        cbz   r0, 1f
        bx    lr
1:      b     .
        .size hard_fault, . - hard_fault

        .type default_handler, %function
default_handler:
        b     .
        .size default_handler, . - default_handler

        .ltorg
