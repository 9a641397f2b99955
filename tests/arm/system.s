@ A small image for the tests of the Cortex-M3 core's system control block and exception
@ model (tests/arm_system_test.cpp). As in exceptions.s, the test pokes a scenario number into
@ SCENARIO (and an argument into ARG) before the first run and reads the log back: LOG holds a
@ count, then one word per entry. Each fault handler logs what the fault status registers say
@ and stops; the other handlers log their entry and exit.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ SCENARIO, 0x20000000
        .equ ARG,      0x20000004
        .equ RESETS,   0x20000008      @ how many times the image started (the test pokes 0)
        .equ TICKS,    0x2000000C
        .equ FLAG,     0x20000010      @ what a handler is to do, set by the scenario
        .equ ARG2,     0x20000014
        .equ ARG3,     0x20000018
        .equ LOG,      0x20000100
        .equ SRAM_VEC, 0x20000400      @ a copy of the vector table (256-byte aligned)
        .equ PSP_TOP,  0x20000A00      @ the process stack of the PSP scenario
        .equ NVIC,     0xE000E000
        .equ ISER0,    0x100
        .equ ISPR0,    0x200
        .equ IPR0,     0x400
        .equ SCB,      0xE000ED00
        .equ ICSR,     0x04
        .equ VTOR,     0x08
        .equ AIRCR,    0x0C
        .equ CCR,      0x14
        .equ SHPR1,    0x18
        .equ SHPR2,    0x1C
        .equ SHPR3,    0x20
        .equ SHCSR,    0x24
        .equ CFSR,     0x28
        .equ HFSR,     0x2C
        .equ MMFAR,    0x34
        .equ BFAR,     0x38

        .global StackMem
        .set StackMem, 0x20000C00
        .global StackTop
        .set StackTop, 0x20001000

        .text
vectors:
        .word StackTop
        .word reset + 1
        .word nmi + 1                  @ 2
        .word fault + 1                @ 3 HardFault
        .word fault + 1                @ 4 MemManage
        .word fault + 1                @ 5 BusFault
        .word fault + 1                @ 6 UsageFault
        .word 0, 0, 0, 0
        .word svc + 1                  @ 11
        .word 0, 0
        .word pendsv + 1               @ 14
        .word systick + 1              @ 15
        .word irq0 + 1                 @ 16
        .word irq1 + 1
        .word irq2 + 1
        .word irq3 + 1
        .rept 44
        .word fault + 1
        .endr

@ log a register (r1, r2: the macro's scratch)
        .macro LOGW reg
        ldr   r1, =LOG
        ldr   r2, [r1]
        adds  r2, #1
        str   r2, [r1]
        str   \reg, [r1, r2, lsl #2]
        .endm

@ log the word at a system address
        .macro LOGREG addr
        ldr   r0, =\addr
        ldr   r0, [r0]
        LOGW  r0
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
        ldr   r1, =RESETS
        ldr   r0, [r1]
        adds  r0, #1
        str   r0, [r1]
        ldr   r1, =NVIC
        movs  r0, #0x0F
        str   r0, [r1, #ISER0]
        ldr   r0, =SCENARIO
        ldr   r0, [r0]
        ldr   r1, =table
        ldr   r0, [r1, r0, lsl #2]
        bx    r0
        .ltorg
        .align 2
table:
        .word s_reset_values + 1
        .word s_byte_access + 1
        .word s_svc_pendsv + 1
        .word s_prigroup + 1
        .word s_psp + 1
        .word s_unprivileged + 1
        .word s_fault + 1
        .word s_sysresetreq + 1
        .word s_vtor + 1
        .word s_bitband + 1
        .word s_dwt + 1
        .word s_systick + 1
        .word s_faultmask + 1
        .word s_nmi + 1
        .word s_late + 1
        .word s_sram_code + 1
        .word s_dwt_sleep + 1
        .word s_idle_tick + 1

@ 0: every system register's value at reset.
s_reset_values:
        LOGREG 0xE000ED00              @ CPUID
        LOGREG 0xE000ED04              @ ICSR
        LOGREG 0xE000ED08              @ VTOR
        LOGREG 0xE000ED0C              @ AIRCR
        LOGREG 0xE000ED10              @ SCR
        LOGREG 0xE000ED14              @ CCR
        LOGREG 0xE000ED18              @ SHPR1
        LOGREG 0xE000ED1C              @ SHPR2
        LOGREG 0xE000ED20              @ SHPR3
        LOGREG 0xE000ED24              @ SHCSR
        LOGREG 0xE000ED28              @ CFSR
        LOGREG 0xE000ED2C              @ HFSR
        LOGREG 0xE000E010              @ STCTRL
        LOGREG 0xE000E014              @ STRELOAD
        LOGREG 0xE000E01C              @ STCALIB
        LOGREG 0xE000EDFC              @ DEMCR
        mrs   r0, control
        LOGW  r0
        mrs   r0, faultmask
        LOGW  r0
        b     done
        .ltorg

@ 1: byte and halfword access to the priority registers and CFSR's lanes.
s_byte_access:
        ldr   r3, =NVIC
        ldr   r0, =0x00602040
        str   r0, [r3, #IPR0]
        movs  r0, #0xA0
        strb  r0, [r3, #(IPR0 + 1)]    @ IRQ1 alone
        movs  r0, #0xFF
        strb  r0, [r3, #(IPR0 + 3)]    @ IRQ3: three bits kept
        ldr   r0, [r3, #IPR0]
        LOGW  r0
        ldrb  r0, [r3, #(IPR0 + 2)]
        LOGW  r0
        ldr   r3, =SCB
        ldr   r0, =0xC0A0
        strh  r0, [r3, #(SHPR3 + 2)]   @ PendSV 0xA0, SysTick 0xC0
        ldr   r0, [r3, #SHPR3]
        LOGW  r0
        movs  r0, #0x60
        strb  r0, [r3, #(SHPR2 + 3)]   @ SVCall
        ldr   r0, [r3, #SHPR2]
        LOGW  r0
        ldrh  r0, [r3, #(SHPR3 + 2)]
        LOGW  r0
        b     done
        .ltorg

@ 2: SVC #ARG from thread level: the SVCall handler logs the number from the SVC instruction
@ and pends PendSV (lower priority: it runs when the SVC handler returns, tail-chained).
s_svc_pendsv:
        ldr   r3, =SCB
        ldr   r0, =0x00E00000          @ PendSV 7
        str   r0, [r3, #SHPR3]
        ldr   r0, =0x40000000          @ SVCall 2
        str   r0, [r3, #SHPR2]
        svc   #42
        movs  r0, #0x77
        LOGW  r0
        b     done
        .ltorg

@ 3: PRIGROUP = ARG. IRQ0 at 0x60 pends IRQ1 at 0x40: a lower group priority preempts, the
@ same group (PRIGROUP 5: bits 7:6 are the group) waits for IRQ0's return.
s_prigroup:
        ldr   r3, =SCB
        ldr   r0, =ARG
        ldr   r0, [r0]
        lsls  r0, r0, #8
        ldr   r1, =0x05FA0000
        orrs  r0, r1
        str   r0, [r3, #AIRCR]
        ldr   r0, [r3, #AIRCR]
        LOGW  r0
        ldr   r3, =NVIC
        ldr   r0, =0x00004060          @ IRQ0 0x60, IRQ1 0x40
        str   r0, [r3, #IPR0]
        ldr   r0, =0x50                @ the flag IRQ0 checks: pend IRQ1
        ldr   r1, =FLAG
        str   r0, [r1]
        PEND  0
        b     done
        .ltorg

@ 4: thread mode on the process stack: the handler sees EXC_RETURN 0xFFFFFFFD and the frame
@ on PSP; back in thread mode, SP is the process stack again and CONTROL still selects it.
s_psp:
        ldr   r0, =PSP_TOP
        msr   psp, r0
        movs  r0, #2
        msr   control, r0
        isb
        mov   r0, sp
        LOGW  r0
        PEND  2
        mov   r0, sp
        LOGW  r0
        mrs   r0, control
        LOGW  r0
        mrs   r0, msp
        LOGW  r0
        b     done
        .ltorg

@ 5: unprivileged thread mode: MSR to PRIMASK is ignored, a read of the SCB is a bus fault
@ (enabled: the BusFault handler logs it).
s_unprivileged:
        ldr   r3, =SCB
        ldr   r0, =0x00020000          @ BUSFAULTENA
        str   r0, [r3, #SHCSR]
        movs  r0, #1
        msr   control, r0
        isb
        msr   primask, r0
        mrs   r0, primask
        LOGW  r0
        mrs   r0, control
        LOGW  r0
        .global unpriv_site
unpriv_site:
        ldr   r0, [r3]                 @ CPUID
        b     done
        .ltorg

@ 6: fault number ARG (see fault_table), with SHCSR's enables from ARG2 and CCR from ARG3.
s_fault:
        ldr   r3, =SCB
        ldr   r0, =ARG2
        ldr   r0, [r0]
        str   r0, [r3, #SHCSR]
        ldr   r0, =ARG3
        ldr   r0, [r0]
        str   r0, [r3, #CCR]
        ldr   r0, =ARG
        ldr   r0, [r0]
        ldr   r1, =fault_table
        ldr   r0, [r1, r0, lsl #2]
        bx    r0
        .ltorg
        .align 2
fault_table:
        .word f_undefined + 1
        .word f_even_branch + 1
        .word f_unmapped + 1
        .word f_system_exec + 1
        .word f_svc_masked + 1
        .word f_bad_return + 1
        .word f_in_hard_fault + 1
        .word f_div0 + 1
        .word f_unaligned + 1
        .word f_stacking + 1
f_undefined:
        .global undefined_site
undefined_site:
        udf   #1
f_even_branch:
        ldr   r0, =even_target
        bx    r0                       @ bit 0 clear: the fault is at the target
        .align 2
        .global even_target
even_target:
        nop
        nop
f_unmapped:
        ldr   r0, =0x30000004
        .global unmapped_site
unmapped_site:
        ldr   r0, [r0]
f_system_exec:
        ldr   r0, =0xE0000001
        bx    r0
f_svc_masked:
        cpsid i
        .global svc_site
svc_site:
        svc   #1                       @ SVCall cannot be taken at priority 0: a hard fault
f_bad_return:
        PEND  3                        @ irq3 returns with a bad EXC_RETURN
        b     done
f_in_hard_fault:
        ldr   r0, =0x1                 @ the flag the fault handler checks: fault again
        ldr   r1, =FLAG
        str   r0, [r1]
        udf   #2
f_div0:
        movs  r0, #1
        movs  r1, #0
        .global div0_site
div0_site:
        udiv  r0, r0, r1               @ a fault with CCR.DIV_0_TRP, else 0
        LOGW  r0
        b     done
f_stacking:
        ldr   r0, =0x20000000          @ SVCall at 0x20, below BusFault's 0
        str   r0, [r3, #0x1C]          @ SHPR2
        ldr   r0, =0x30000100          @ a process stack where nothing is mapped
        msr   psp, r0
        movs  r0, #2
        msr   control, r0              @ thread mode on it
        isb
        .global stacking_site
stacking_site:
        svc   #2                       @ its frame cannot be stacked
f_unaligned:
        ldr   r0, =0x20000301
        .global unaligned_site
unaligned_site:
        ldr   r0, [r0]                 @ a fault with CCR.UNALIGN_TRP, else a load
        movs  r0, #0x55
        LOGW  r0
        b     done

@ 7: SYSRESETREQ once: the second start logs the count of starts.
s_sysresetreq:
        ldr   r0, =RESETS
        ldr   r0, [r0]
        LOGW  r0
        cmp   r0, #1
        bne   done
        ldr   r3, =SCB
        ldr   r0, =0x00000004          @ without the key: ignored
        str   r0, [r3, #AIRCR]
        ldr   r0, =0x05FA0004
        str   r0, [r3, #AIRCR]
        dsb
1:      b     1b

@ 8: the vector table copied to SRAM with IRQ0's entry pointing at irq1: VTOR moves it.
s_vtor:
        movs  r0, #0
        ldr   r1, =SRAM_VEC
1:      ldr   r2, [r0]
        str   r2, [r1, r0]
        adds  r0, #4
        cmp   r0, #0x100
        bne   1b
        ldr   r2, =irq1 + 1
        str   r2, [r1, #(16 * 4)]
        ldr   r3, =SCB
        str   r1, [r3, #VTOR]
        ldr   r0, [r3, #VTOR]
        LOGW  r0
        PEND  0
        b     done
        .ltorg

@ 9: bit-band aliases of SRAM (bit 3 of 0x20000300) and of a peripheral (RCGC2 bit 0).
s_bitband:
        ldr   r3, =0x20000300
        movs  r0, #0x81
        str   r0, [r3]
        ldr   r1, =0x22006000 + 3 * 4   @ 0x300 * 32 + bit 3
        movs  r0, #1
        str   r0, [r1]
        ldr   r0, [r3]
        LOGW  r0
        ldr   r1, =0x22006000 + 7 * 4
        movs  r0, #0
        str   r0, [r1]
        ldr   r0, [r3]
        LOGW  r0
        ldr   r1, =0x22006000
        ldr   r0, [r1]
        LOGW  r0
        ldr   r1, =0x43FC2100          @ RCGC2 (0x400FE108) bit 0
        movs  r0, #1
        str   r0, [r1]
        ldr   r0, =0x400FE108
        ldr   r0, [r0]
        LOGW  r0
        ldr   r1, =0x43FC2104          @ bit 1
        ldr   r0, [r1]
        LOGW  r0
        b     done
        .ltorg

@ 10: the DWT cycle counter: off until DEMCR.TRCENA and CYCCNTENA, then counting cycles.
s_dwt:
        ldr   r3, =0xE0001000
        ldr   r0, [r3, #4]
        LOGW  r0                       @ 0
        ldr   r1, =0xE000EDFC
        ldr   r0, =0x01000000
        str   r0, [r1]
        movs  r0, #1
        str   r0, [r3]
        .global cyccnt_first
cyccnt_first:
        ldr   r4, [r3, #4]
        nop
        nop
        nop
        .global cyccnt_second
cyccnt_second:
        ldr   r5, [r3, #4]
        subs  r0, r5, r4
        LOGW  r0
        b     done
        .ltorg

@ 16: CYCCNT across a WFI that SysTick (RELOAD = ARG) ends: it stands still while the
@ processor sleeps.
s_dwt_sleep:
        ldr   r1, =TICKS
        movs  r0, #0
        str   r0, [r1]
        ldr   r1, =0xE000EDFC
        ldr   r0, =0x01000000
        str   r0, [r1]                 @ DEMCR.TRCENA
        ldr   r3, =0xE0001000
        movs  r0, #1
        str   r0, [r3]                 @ CYCCNTENA
        ldr   r2, =NVIC
        ldr   r0, =ARG
        ldr   r0, [r0]
        str   r0, [r2, #0x14]
        str   r0, [r2, #0x18]
        movs  r0, #7                   @ ENABLE, TICKINT, CLKSOURCE
        str   r0, [r2, #0x10]
        .global sleep_first
sleep_first:
        ldr   r4, [r3, #4]
        .global sleep_wfi
sleep_wfi:
        wfi
        .global sleep_second
sleep_second:
        ldr   r5, [r3, #4]
        subs  r0, r5, r4
        LOGW  r0
        b     done
        .ltorg

@ 17: SysTick (RELOAD = ARG) interrupting a thread that waits in a branch to itself (ARG2 0)
@ or polls TICKS (ARG2 1: a wait loop on memory); the handler counts three ticks and stops it.
@ Each entry waits for the instruction under way: where it lands depends on the loop's phase.
s_idle_tick:
        ldr   r1, =TICKS
        movs  r0, #0
        str   r0, [r1]
        ldr   r3, =NVIC
        ldr   r0, =ARG
        ldr   r0, [r0]
        str   r0, [r3, #0x14]
        str   r0, [r3, #0x18]
        movs  r0, #7                   @ ENABLE, TICKINT, CLKSOURCE
        str   r0, [r3, #0x10]
        ldr   r0, =ARG2
        ldr   r0, [r0]
        ldr   r1, =TICKS
        cbnz  r0, 2f
1:      b     1b
2:      ldr   r0, [r1]
        cmp   r0, #3
        bne   2b
        b     done
        .ltorg

@ 11: SysTick with RELOAD = ARG, interrupting: the handler counts three ticks, then stops it.
@ The thread sleeps between them, so that each entry follows its wrap by the same cycles
@ (a loop's instruction boundaries would move it with the loop's phase).
s_systick:
        ldr   r1, =TICKS
        movs  r0, #0
        str   r0, [r1]
        ldr   r3, =NVIC
        ldr   r0, =ARG
        ldr   r0, [r0]
        str   r0, [r3, #0x14]
        str   r0, [r3, #0x18]          @ any write clears the current value
        ldr   r0, [r3, #0x18]
        LOGW  r0
        movs  r0, #7                   @ ENABLE, TICKINT, CLKSOURCE
        str   r0, [r3, #0x10]
        ldr   r1, =TICKS
1:      wfi
        ldr   r0, [r1]
        cmp   r0, #3
        bne   1b
        ldr   r0, [r3, #0x10]
        LOGW  r0                       @ COUNTFLAG: set since the handler's read? no: cleared there
        b     done
        .ltorg

@ 12: FAULTMASK holds IRQ0 off until CPSIE F.
s_faultmask:
        cpsid f
        PEND  0
        mrs   r0, faultmask
        LOGW  r0
        cpsie f
        movs  r0, #2
        LOGW  r0
        b     done
        .ltorg

@ 13: NMI is taken even with PRIMASK set.
s_nmi:
        cpsid i
        ldr   r3, =SCB
        ldr   r0, =0x80000000
        str   r0, [r3, #ICSR]
        movs  r0, #3
        LOGW  r0
        b     done
        .ltorg

@ 14: late arrival: the test pends IRQ1 (0x20) while IRQ2 (0x60) is being entered.
s_late:
        ldr   r3, =NVIC
        ldr   r0, =0x00602000          @ IRQ1 0x20, IRQ2 0x60
        str   r0, [r3, #IPR0]
        .global late_site
late_site:
        PEND  2
        b     done
        .ltorg

@ 15: code copied to SRAM runs there.
s_sram_code:
        ldr   r0, =sram_routine
        ldr   r1, =0x20000800
        movs  r2, #0
1:      ldrh  r3, [r0, r2]
        strh  r3, [r1, r2]
        adds  r2, #2
        cmp   r2, #(sram_routine_end - sram_routine)
        blo   1b
        adds  r1, #1
        blx   r1
        LOGW  r0
        b     done

sram_routine:
        movs  r0, #0x5A
        lsls  r0, r0, #4
        bx    lr
sram_routine_end:

done:
        movs  r0, #0xFF
        LOGW  r0
idle:   b     idle

@ ---- handlers ----

@ every fault: IPSR, CFSR, HFSR, MMFAR, BFAR, the stacked PC; then a branch to itself (a stop)
        .type fault, %function
fault:
        ldr   r0, =FLAG
        ldr   r0, [r0]
        cmp   r0, #1
        bne   1f
        movs  r0, #0
        ldr   r1, =FLAG
        str   r0, [r1]
        udf   #3                       @ a fault in the hard fault handler: lockup
1:      mrs   r0, ipsr
        LOGW  r0
        LOGREG 0xE000ED28
        LOGREG 0xE000ED2C
        LOGREG 0xE000ED34
        LOGREG 0xE000ED38
        tst   lr, #4
        ite   eq
        mrseq r3, msp
        mrsne r3, psp
        ldr   r0, [r3, #24]
        LOGW  r0
fault_stop:
        b     fault_stop
        .size fault, . - fault

        .type nmi, %function
nmi:
        mrs   r0, ipsr
        LOGW  r0
        bx    lr
        .size nmi, . - nmi

        .type svc, %function
svc:
        mrs   r0, ipsr
        LOGW  r0
        ldr   r0, [sp, #24]            @ the stacked PC: after the SVC
        ldrb  r0, [r0, #-2]            @ its immediate
        LOGW  r0
        ldr   r3, =SCB
        ldr   r0, =0x10000000          @ PENDSVSET
        str   r0, [r3, #ICSR]
        ldr   r0, [r3, #ICSR]
        LOGW  r0                       @ VECTACTIVE 11, VECTPENDING 14, PENDSVSET, RETTOBASE
        movs  r0, #0x1F
        LOGW  r0
        bx    lr
        .size svc, . - svc

        .type pendsv, %function
pendsv:
        mrs   r0, ipsr
        LOGW  r0
        bx    lr
        .size pendsv, . - pendsv

        .type systick, %function
systick:
        ldr   r3, =NVIC
        ldr   r0, [r3, #0x10]          @ COUNTFLAG set by the wrap; the read clears it
        LOGW  r0
        ldr   r1, =TICKS
        ldr   r0, [r1]
        adds  r0, #1
        str   r0, [r1]
        cmp   r0, #3
        bne   1f
        movs  r0, #0
        str   r0, [r3, #0x10]
1:      bx    lr
        .size systick, . - systick

        .type irq0, %function
irq0:
        movs  r0, #0x10
        LOGW  r0
        ldr   r0, =FLAG
        ldr   r0, [r0]
        cmp   r0, #0x50
        bne   1f
        PEND  1
1:      movs  r0, #0x11
        LOGW  r0
        bx    lr
        .size irq0, . - irq0

        .type irq1, %function
irq1:
        movs  r0, #0x20
        LOGW  r0
        movs  r0, #0x21
        LOGW  r0
        bx    lr
        .size irq1, . - irq1

        .type irq2, %function
irq2:
        movs  r0, #0x30
        LOGW  r0
        mov   r0, lr
        LOGW  r0
        mrs   r0, psp
        LOGW  r0
        movs  r0, #0x31
        LOGW  r0
        bx    lr
        .size irq2, . - irq2

        .type irq3, %function
irq3:
        ldr   r0, =0xFFFFFFF5          @ no such EXC_RETURN
        .global bad_return_site
bad_return_site:
        bx    r0
        .size irq3, . - irq3

        .ltorg
