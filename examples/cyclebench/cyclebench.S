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
@ Results: g_results[i] (cycles of case i), g_count (the number of cases), g_ldm_xpsr (the
@ interrupted LDM's stacked xPSR), g_strex_status (case 43's STREX status), g_done = 1 at the end; then the processor waits in a branch to itself. Registers: r7 CYCCNT's address, r8
@ the results, r6 a data area, r0/r1 the two reads; r4, r5 and r10 the handlers' reads, r11
@ the SysTick cases' calibration.

        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ DEMCR,    0xE000EDFC
        .equ DWT_CTRL, 0xE0001000
        .equ CYCCNT,   0xE0001004
        .equ EN0,      0xE000E100
        .equ PEND0,    0xE000E200
        .equ STIR,     0xE000EF00
        .equ IPR0,     0xE000E400
        .equ STCTRL,   0xE000E010
        .equ RCGC2,    0x400FE108
        .equ PORTC_DATA, 0x400063FC

        .section .isr_vector, "a"
        .word   StackMem + 1024
        .word   Reset_Handler
        .rept   13
        .word   Fault_Handler
        .endr
        .word   SysTick_Handler         @ SysTick: the handler's read into r10, and SysTick off
        .word   Irq0_Handler            @ IRQ 0: the handler's read into r4
        .word   Irq1_Handler            @ IRQ 1: the handler's read into r5

        .bss
        .align  3
        .global StackMem
StackMem:
        .space  1024
        .global g_results, g_count, g_done, g_ldm_xpsr
g_results:
        .space  4 * 64
g_count:
        .space  4
g_done:
        .space  4
g_ldm_xpsr:                             @ the stacked xPSR of the interrupted LDM (case 32)
        .space  4
g_stacked_xpsr:                         @ the stacked xPSR SysTick's handler saw last
        .space  4
        .global g_strex_status
g_strex_status:                         @ case 43's STREX status: 0, the store done
        .space  4
g_data:
        .space  4 * 16

        .text
        .macro  BEGIN
        ldr     r0, [r7]
        nop
        .endm
        @ SysTick set to count from RELOAD (off, the reload written, the count cleared); r3 its
        @ control register. SYSTICK_GO starts it: its interrupt arrives ARRIVAL cycles after.
        .equ    RELOAD, 40
        .equ    ARRIVAL, 41
        .macro  SYSTICK_ARM
        ldr     r3, =STCTRL
        movs    r2, #0
        str     r2, [r3]
        movs    r2, #RELOAD
        str     r2, [r3, #4]
        str     r2, [r3, #8]
        .endm
        .macro  SYSTICK_GO
        movs    r2, #7
        str     r2, [r3]
        .endm
        @ The latency of SysTick's interrupt in case `index`, against the calibration (r11).
        .macro  LATENCY index
        subs    r2, r10, r0
        subs    r2, r2, r11
        adds    r2, r2, #12
        str     r2, [r8, #4 * \index]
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

        @ 32..35: SysTick's interrupt arriving at a chosen cycle, for its latency: from its
        @ arrival to its handler's read (r10). The arrival is the calibration's: the same
        @ count from the same start in NOPs, where the latency is the entry's 12, so a case's
        @ latency is its read less the calibration's, plus 12. IRQ 0 drops to priority 0x20
        @ from here, below SysTick's 0.
        SYSTICK_ARM
        BEGIN
        SYSTICK_GO
        .rept   ARRIVAL + 20
        nop
        .endr
        sub     r11, r10, r0            @ the calibration: arrival + 12 + the handler's LDR

        @ 32 ldm-interrupted: SysTick arrives at the end of the LDM's third cycle (two of its
        @ five registers loaded); the LDM goes on after the handler from its third.
        SYSTICK_ARM
        BEGIN
        SYSTICK_GO
        .rept   ARRIVAL - 3
        nop
        .endr
        ldm.w   r6, {r1-r3, r9, r12}
        .rept   40
        nop
        .endr
        LATENCY 32
        ldr     r1, =g_stacked_xpsr     @ the xPSR its frame held: ICI = 3, the next register
        ldr     r1, [r1]
        ldr     r2, =g_ldm_xpsr
        str     r1, [r2]

        ldr     r3, =IPR0
        movs    r2, #0x20
        strb    r2, [r3]

        @ 33 late-arrival: IRQ 0, pended under PRIMASK, is entered at the end of CPSIE I;
        @ SysTick arrives 8 cycles into its stacking and is taken first (IRQ 0 tail-chained
        @ after it), its handler once its own vector is fetched.
        cpsid   i
        ldr     r1, =STIR
        movs    r2, #0
        str     r2, [r1]
        SYSTICK_ARM
        BEGIN
        SYSTICK_GO
        .rept   ARRIVAL - 9
        nop
        .endr
        cpsie   i
        .rept   40
        nop
        .endr
        LATENCY 33

        @ 34 pop-preemption: IRQ 0 as above, its handler (LDR, BX LR) returns; SysTick arrives
        @ 3 cycles into the unstacking, which is abandoned for a tail-chain.
        cpsid   i
        ldr     r1, =STIR
        movs    r2, #0
        str     r2, [r1]
        SYSTICK_ARM
        BEGIN
        SYSTICK_GO
        .rept   ARRIVAL - 19
        nop
        .endr
        cpsie   i
        .rept   60
        nop
        .endr
        LATENCY 34

        @ 35 wfi-wake: WFI until SysTick, to its handler's read; CYCCNT stands still while the
        @ processor sleeps, so the sleep itself does not count.
        SYSTICK_ARM
        SYSTICK_GO
        BEGIN
        wfi
        subs    r2, r10, r0             @ NOP + WFI + wake-up + entry + the handler's LDR
        subs    r2, r2, #4
        str     r2, [r8, #4 * 35]

        @ 36 ldr-pc: LDR PC, [r3] to a 16-bit NOP at a word address (and the NOP)
        adr.w   r2, 8f
        adds    r2, r2, #1
        str     r2, [r6, #8]
        add     r3, r6, #8
        BEGIN
        ldr     pc, [r3]
        .p2align 2
8:      nop
        END     36
        @ 37 tbh: to a 16-bit NOP
        movs    r2, #0
        BEGIN
        tbh     [pc, r2, lsl #1]
9:      .hword  (10f - 9b) / 2
10:     nop
        END     37
        @ 38 sdiv-negative: SDIV -100 / 7 (a quotient of three bits' magnitude)
        mvn     r3, #99
        movs    r4, #7
        BEGIN
        sdiv    r2, r3, r4
        END     38
        @ 39 smull-negative: SMULL with Rm = -2 (a magnitude of one byte)
        mvn     r9, #1
        movs    r4, #3
        BEGIN
        smull   r2, r3, r4, r9
        END     39
        @ 40 smull-large: SMULL with Rm = 0x80000000
        mov     r9, #0x80000000
        BEGIN
        smull   r2, r3, r4, r9
        END     40
        @ 41 strd
        BEGIN
        strd    r2, r3, [r6]
        END     41
        @ 42 ldrex
        BEGIN
        ldrex   r2, [r6]
        END     42
        @ 43 strex: the monitor opened by an LDREX before the case; the status (0, stored)
        @ goes to g_strex_status
        ldrex   r2, [r6]
        BEGIN
        strex   r3, r2, [r6]
        END     43
        ldr     r0, =g_strex_status
        str     r3, [r0]

        ldr     r0, =g_count
        movs    r1, #44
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
SysTick_Handler:
        ldr     r10, [r7]
        ldr     r2, =STCTRL
        movs    r1, #0
        str     r1, [r2]
        ldr     r1, [sp, #28]           @ the stacked xPSR
        ldr     r2, =g_stacked_xpsr
        str     r1, [r2]
        bx      lr
        .ltorg

        .thumb_func
Fault_Handler:
        b       Fault_Handler
