@ The Cortex-M3 core's interruptible LDM/STM (tests/arm_multiple_test.cpp): a run of load and
@ store multiples with SysTick's one interrupt arriving DELAY cycles after it starts (0: none).
@ The handler logs the frame's PC and xPSR and its CYCCNT, clobbers what a handler may (r0-r3,
@ r12, and the stack below it), and turns SysTick off. At the end the thread stores r0-r12 and
@ SP (RESULT), CYCCNT (TEND) and DONE = 1. CASE: 0 continuable forms (LDM!, STMDB!, PUSH, POP,
@ LDMDB, STM), 1 an LDM inside an IT block, 2 an LDM with its base in the list.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ STCTRL,   0xE000E010
        .equ ICSR,     0xE000ED04
        .equ DEMCR,    0xE000EDFC
        .equ DWT_CTRL, 0xE0001000
        .equ CYCCNT,   0xE0001004
        .equ DELAY,    0x20000000
        .equ CASE,     0x20000004
        .equ RESULT,   0x20000010
        .equ DST,      0x20000050
        .equ LOG,      0x20000090
        .equ T0,       0x200000A0
        .equ TEND,     0x200000A4
        .equ DONE,     0x200000A8

        .text
        .word   0x20001000
        .word   reset
        .rept   13
        .word   fault
        .endr
        .word   systick

        .thumb_func
        .global reset
reset:
        ldr     r0, =DEMCR
        ldr     r1, [r0]
        orr     r1, r1, #0x01000000
        str     r1, [r0]
        ldr     r0, =DWT_CTRL
        ldr     r1, [r0]
        orr     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =STCTRL
        movs    r1, #0
        str     r1, [r0]
        ldr     r2, =DELAY
        ldr     r1, [r2]
        str     r1, [r0, #4]
        str     r1, [r0, #8]
        ldr     r3, =CASE
        ldr     r3, [r3]
        ldr     r6, =src
        ldr     r7, =DST + 32
        mov     r8, #0x88
        mov     r9, #0x99
        mov     r10, #0xAA
        mov     r11, #0xBB
        mov     r12, #0xCC
        movs    r4, #0x44
        movs    r5, #0x55
        ldr     r2, =CYCCNT
        cbz     r1, 1f
        movs    r1, #7
        str     r1, [r0]                @ SysTick counts from here
1:      ldr     r2, [r2]
        ldr     r1, =T0
        str     r2, [r1]
        cmp     r3, #1
        beq     case_it
        cmp     r3, #2
        beq     case_base

        .global work_begin, work_end, it_ldm, base_ldm
work_begin:
        ldm     r6!, {r0-r5, r8, r9}
        stmdb   r7!, {r0-r5, r8, r9}
        push    {r0-r5, r8-r11}
        pop     {r1-r5, r8-r12}
        ldmdb   r6, {r0-r3}
        adds    r7, r7, #32
        stm     r7, {r0-r3}
        nop
        nop
        b       finish
case_it:
        cmp     r0, r0
        it      eq
it_ldm:
        ldmeq.w r6!, {r0-r5, r8, r9}
        stmdb   r7!, {r0-r5, r8, r9}
        nop
        nop
        b       finish
case_base:
        mov     r10, r6
base_ldm:
        ldm.w   r10, {r0-r5, r8, r10}
        stmdb   r7!, {r0-r5, r8, r10}
        nop
        nop
finish:
work_end:
        ldr     lr, =RESULT
        stm     lr, {r0-r12}
        str     sp, [lr, #52]
        ldr     r0, =CYCCNT
        ldr     r0, [r0]
        ldr     r1, =TEND
        str     r0, [r1]
        ldr     r1, =DONE
        movs    r0, #1
        str     r0, [r1]
idle:   b       idle

        .thumb_func
systick:
        ldr     r0, =CYCCNT
        ldr     r0, [r0]
        ldr     r1, =STCTRL
        movs    r2, #0
        str     r2, [r1]
        ldr     r1, =ICSR               @ PENDSTCLR: a second time-out already pending goes too
        mov     r2, #0x02000000
        str     r2, [r1]
        ldr     r1, =LOG
        ldr     r2, [sp, #24]
        str     r2, [r1]
        ldr     r2, [sp, #28]
        str     r2, [r1, #4]
        str     r0, [r1, #8]
        push    {r4-r11}                @ the stack below the frame in use
        mov     r4, #0xDEAD
        mov     r5, r4
        mov     r8, r4
        mov     r9, r4
        mov     r10, r4
        mov     r11, r4
        pop     {r4-r11}
        movs    r0, #0                  @ the frame's registers clobbered
        movs    r1, #0
        movs    r2, #0
        movs    r3, #0
        mov     r12, r0
        bx      lr

        .thumb_func
fault:  b       fault

        .ltorg
        .align  2
src:    .word   0x10101010, 0x20202020, 0x30303030, 0x40404040, 0x50505050, 0x60606060
        .word   0x70707070, 0x80808080, 0x90909090, 0xA0A0A0A0, 0xB0B0B0B0, 0xC0C0C0C0
