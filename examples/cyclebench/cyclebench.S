@ cyclebench: each row of the Cortex-M3 core's cycle rules (sim/cpu/armv7m/cycle_model.cpp,
@ rules()) timed with the DWT cycle counter, in the rules' order.
@
@ A case runs between two reads of CYCCNT: LDR r0, [r7]; NOP; <case>; NOP; LDR r1, [r7]. The
@ NOPs keep the case's first instruction from following a load and the second read from
@ following one of the case's, so the harness alone costs 4 cycles (NOP, NOP and the second
@ read, unpipelined) in every reading, and the case's figure is the difference less 4. The
@ exception cases time from the thread to the handler's first read (entry), from the
@ handler's read back to the thread's (return), and from one handler's read to the next
@ handler's (tail-chaining), the same harness cycles taken off.
@
@ Results: g_results[i] (cycles of case i), g_count (the number of cases), g_done = 1 at the
@ end; then the processor waits in a branch to itself. Registers: r7 CYCCNT's address, r8
@ the results, r6 a data area, r0/r1 the two reads; r4 and r5 the handlers' reads.

        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ DEMCR,    0xE000EDFC
        .equ DWT_CTRL, 0xE0001000
        .equ CYCCNT,   0xE0001004
        .equ EN0,      0xE000E100
        .equ PEND0,    0xE000E200
        .equ STIR,     0xE000EF00
        .equ RCGC2,    0x400FE108
        .equ PORTC_DATA, 0x400063FC

        .section .isr_vector, "a"
        .word   StackMem + 1024
        .word   Reset_Handler
        .rept   14
        .word   Fault_Handler
        .endr
        .word   Irq0_Handler            @ IRQ 0: the handler's read into r4
        .word   Irq1_Handler            @ IRQ 1: the handler's read into r5

        .bss
        .align  3
        .global StackMem
StackMem:
        .space  1024
        .global g_results, g_count, g_done
g_results:
        .space  4 * 64
g_count:
        .space  4
g_done:
        .space  4
g_data:
        .space  4 * 16

        .text
        .macro  BEGIN
        ldr     r0, [r7]
        nop
        .endm
        .macro  END index
        nop
        ldr     r1, [r7]
        subs    r0, r1, r0
        subs    r0, r0, #4
        str     r0, [r8, #4 * \index]
        .endm

        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr     r0, =DEMCR               @ TRCENA, then CYCCNTENA
        ldr     r1, [r0]
        orr     r1, r1, #0x01000000
        str     r1, [r0]
        ldr     r0, =DWT_CTRL
        ldr     r1, [r0]
        orr     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =RCGC2               @ GPIO port C's clock, for the peripheral load
        ldr     r1, [r0]
        orr     r1, r1, #4
        str     r1, [r0]
        ldr     r0, =EN0                 @ IRQ 0 and 1 enabled, at priority 0
        movs    r1, #3
        str     r1, [r0]
        ldr     r7, =CYCCNT
        ldr     r8, =g_results
        ldr     r6, =g_data
        nop
        nop

        @ 0 alu
        BEGIN
        adds    r2, r2, #1
        END     0
        @ 1 mul
        movs    r3, #3
        BEGIN
        muls    r2, r3, r2
        END     1
        @ 2 mla
        movs    r4, #5
        BEGIN
        mla     r2, r3, r4, r2
        END     2
        @ 3 umull-small
        movs    r4, #3
        mov     r9, #0x7F
        BEGIN
        umull   r2, r3, r4, r9
        END     3
        @ 4 umull-large
        ldr     r9, =0x12345678
        BEGIN
        umull   r2, r3, r4, r9
        END     4
        @ 5 umlal-large
        BEGIN
        umlal   r2, r3, r4, r9
        END     5
        @ 6 udiv-short
        movs    r3, #100
        movs    r4, #7
        BEGIN
        udiv    r2, r3, r4
        END     6
        @ 7 udiv-long
        mov     r3, #0xFFFFFFFF
        movs    r4, #1
        BEGIN
        udiv    r2, r3, r4
        END     7
        @ 8 ldr
        BEGIN
        ldr     r2, [r6]
        END     8
        @ 9 ldr-pipelined
        BEGIN
        ldr     r2, [r6]
        ldr     r3, [r6, #4]
        END     9
        @ 10 ldr-literal
        BEGIN
        ldr     r2, =0x12345678
        END     10
        @ 11 ldr-dependent
        BEGIN
        adds    r3, r6, #0
        ldr     r2, [r3]
        END     11
        @ 12 str
        BEGIN
        str     r2, [r6]
        END     12
        @ 13 str-register
        movs    r3, #0
        BEGIN
        str     r2, [r6, r3]
        END     13
        @ 14 ldr-device
        ldr     r5, =PORTC_DATA
        BEGIN
        ldr     r2, [r5]
        END     14
        @ 15 ldm
        BEGIN
        ldm.w   r6, {r2-r5}
        END     15
        @ 16 stm
        BEGIN
        stm.w   r6, {r2-r5}
        END     16
        @ 17 push-pop
        BEGIN
        push    {r2-r5}
        pop     {r2-r5}
        END     17
        @ 18 ldrd
        BEGIN
        ldrd    r2, r3, [r6]
        END     18
        @ 19 b: to a 16-bit NOP at a word address
        BEGIN
        b       1f
        .p2align 2
1:      nop
        END     19
        @ 20 b-wide-halfword: to a 32-bit ADD.W at a halfword address
        BEGIN
        b       2f
        .p2align 2
        nop                             @ not executed: puts the target at a halfword address
2:      add.w   r2, r2, #1
        END     20
        @ 21 b-not-taken
        BEGIN
        cmp     r2, r2
        bne     3f
3:
        END     21
        @ 22 bx: to a 16-bit NOP at a word address
        adr.w   r3, 4f
        adds    r3, r3, #1
        BEGIN
        bx      r3
        .p2align 2
4:      nop
        END     22
        @ 23 bl-bx
        BEGIN
        bl      Return
        END     23
        @ 24 cbz: taken, to a 16-bit NOP at a word address
        movs    r2, #0
        BEGIN
        cbz     r2, 5f
        nop                             @ not executed
        .p2align 2
5:      nop
        END     24
        @ 25 tbb: to a 16-bit NOP
        movs    r2, #0
        BEGIN
        tbb     [pc, r2]
6:      .byte   (7f - 6b) / 2, 0
7:      nop
        END     25
        @ 26 pop-pc
        BEGIN
        bl      PushPop
        END     26
        @ 27 it
        BEGIN
        cmp     r2, r2
        it      eq
        moveq   r2, #1
        END     27
        @ 28 mrs
        BEGIN
        mrs     r2, primask
        END     28

        @ 29 exception-entry, 30 exception-return: STR to STIR pends IRQ 0, whose handler
        @ reads CYCCNT into r4 and returns to the NOP after the STR.
        ldr     r3, =STIR
        movs    r2, #0
        BEGIN
        str     r2, [r3]
        nop
        ldr     r1, [r7]
        subs    r2, r4, r0              @ entry: NOP + STR + entry + the handler's LDR
        subs    r2, r2, #4
        str     r2, [r8, #4 * 29]
        subs    r2, r1, r4              @ return: BX + return + NOP + LDR
        subs    r2, r2, #4
        str     r2, [r8, #4 * 30]

        @ 31 tail-chain: IRQ 0 and 1 pended under PRIMASK, both taken when it clears; IRQ 1
        @ is tail-chained from IRQ 0's BX LR.
        cpsid   i
        ldr     r3, =PEND0
        movs    r2, #3
        str     r2, [r3]
        cpsie   i
        nop
        subs    r2, r5, r4              @ BX + tail-chain + LDR
        subs    r2, r2, #4
        str     r2, [r8, #4 * 31]

        ldr     r0, =g_count
        movs    r1, #32
        str     r1, [r0]
        ldr     r0, =g_done
        movs    r1, #1
        str     r1, [r0]
Idle:   b       Idle
        .ltorg

        .p2align 2
        .thumb_func
Return:
        bx      lr

        .thumb_func
PushPop:
        push    {r4, lr}
        pop     {r4, pc}

        .thumb_func
Irq0_Handler:
        ldr     r4, [r7]
        bx      lr

        .thumb_func
Irq1_Handler:
        ldr     r5, [r7]
        bx      lr

        .thumb_func
Fault_Handler:
        b       Fault_Handler
