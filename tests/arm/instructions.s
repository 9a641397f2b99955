@ Per-instruction snippets for the Cortex-M3 core's instruction tests
@ (tests/arm_instructions_test.cpp). The test pokes the registers in (IN: r0..r12, then the
@ APSR, then the snippet's address) before the first run; the runner loads them, calls the
@ snippet, stores the APSR it returns with at OUT and branches to itself at `done`, where the
@ test reads the registers. A fault ends in `fault`, which logs the exception number, the
@ stacked return address (the faulting instruction) and CFSR/HFSR at FAULT and stops there.
@ Encodings the assembler refuses for a Cortex-M3 (the DSP extension, floating point) are
@ written as words.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .equ IN,      0x20000000
        .equ OUT,     0x20000040
        .equ FAULT,   0x20000080
        .equ SCRATCH, 0x20000100

        .global StackMem
        .set StackMem, 0x20000400
        .global StackTop
        .set StackTop, 0x20000800

        .text
vectors:
        .word StackTop
        .word reset + 1
        .word fault + 1                @ 2 NMI
        .word fault + 1                @ 3 HardFault
        .word fault + 1                @ 4 MemManage
        .word fault + 1                @ 5 BusFault
        .word fault + 1                @ 6 UsageFault
        .rept 9
        .word fault + 1
        .endr
        .word irq0 + 1                 @ 16
        .rept 47
        .word fault + 1
        .endr

        .global reset
        .type reset, %function
reset:
        ldr   r0, =IN
        ldr   r1, [r0, #52]
        msr   APSR_nzcvq, r1
        ldr   lr, [r0, #56]
        orr   lr, lr, #1
        ldm   r0, {r0-r12}
        blx   lr
        push  {r0, r1}
        mrs   r0, APSR
        ldr   r1, =OUT
        str   r0, [r1]
        pop   {r0, r1}
        .global done
done:   b     done

        .global fault
        .type fault, %function
fault:
        mrs   r0, IPSR
        ldr   r1, =FAULT
        str   r0, [r1]
        ldr   r0, [sp, #24]
        str   r0, [r1, #4]
        ldr   r2, =0xE000ED28
        ldr   r0, [r2]
        str   r0, [r1, #8]
        ldr   r0, [r2, #4]
        str   r0, [r1, #12]
fault_stop:
        b     fault_stop
        .size fault, . - fault

        .type irq0, %function
irq0:   bx    lr

        .ltorg

        .macro SNIPPET name
        .global \name
        .type \name, %function
        .align 1
\name:
        .endm

@ ---- saturation and the Q flag ----
SNIPPET t_ssat8
        ssat  r0, #8, r1
        bx    lr
SNIPPET t_ssat16_lsl
        ssat  r0, #16, r1, lsl #4
        bx    lr
SNIPPET t_ssat1_asr
        ssat  r0, #1, r1, asr #31
        bx    lr
SNIPPET t_usat8
        usat  r0, #8, r1
        bx    lr
SNIPPET t_usat31
        usat  r0, #31, r1
        bx    lr
SNIPPET t_usat0
        usat  r0, #0, r1
        bx    lr
SNIPPET t_msr_mrs_q
        msr   APSR_nzcvq, r1
        mrs   r0, APSR
        bx    lr

@ ---- bit operations ----
SNIPPET t_rbit
        rbit  r0, r1
        bx    lr
SNIPPET t_clz
        clz   r0, r1
        bx    lr
SNIPPET t_rev_family
        rev   r0, r3
        rev16 r1, r3
        revsh r2, r3
        bx    lr
SNIPPET t_bitfields
        ubfx  r0, r4, #4, #8
        sbfx  r1, r4, #4, #8
        mov   r2, r5
        bfi   r2, r4, #8, #12
        mov   r3, r5
        bfc   r3, #0, #31
        bx    lr
SNIPPET t_extends
        sxtb  r0, r4
        uxth  r1, r4, ror #8
        sxth  r2, r4, ror #16
        uxtb  r3, r4, ror #24
        bx    lr

@ ---- data processing: flags ----
SNIPPET t_adds_overflow
        adds  r0, r1, r2
        bx    lr
SNIPPET t_subs_borrow
        subs  r0, r1, r2
        bx    lr
SNIPPET t_adc_sbc
        adcs  r0, r1, r2
        sbc   r3, r4, r5
        bx    lr
SNIPPET t_rrx
        rrxs  r0, r1
        bx    lr
SNIPPET t_ror_imm_carry
        rors  r0, r1, #4
        bx    lr
SNIPPET t_shift_by_register
        lsls  r0, r1, r2
        asr   r3, r1, r4
        bx    lr
SNIPPET t_modified_imm_carry
        ands  r0, r1, #0xFF000000
        bx    lr
SNIPPET t_it_block
        cmp   r1, r2
        ite   lt
        movlt r0, #1
        movge r0, #2
        itt   eq
        addeq r3, r3, #1
        addeq r3, r3, #1
        bx    lr

@ ---- multiply and divide ----
SNIPPET t_mla_mls
        mla   r0, r1, r2, r3
        mls   r4, r1, r2, r3
        bx    lr
SNIPPET t_long_multiply
        umull r0, r1, r4, r5
        smull r2, r3, r4, r5
        bx    lr
SNIPPET t_long_accumulate
        umlal r0, r1, r4, r5
        smlal r2, r3, r4, r5
        bx    lr
SNIPPET t_divide
        udiv  r0, r4, r5
        sdiv  r1, r4, r5
        sdiv  r2, r6, r7
        udiv  r3, r4, r8
        bx    lr

@ ---- loads and stores ----
SNIPPET t_ldr_str_modes
        str   r1, [r2, #4]!
        ldr   r0, [r2], #-4
        strh  r3, [r2, #10]
        ldrsh r4, [r2, #10]
        strb  r3, [r2, #12]
        ldrsb r5, [r2, #12]
        bx    lr
SNIPPET t_unaligned_word
        ldr   r0, [r2, #1]
        bx    lr
SNIPPET t_ldrd_strd
        strd  r0, r1, [r2, #8]
        ldrd  r3, r4, [r2, #8]
        bx    lr
SNIPPET t_ldm_stm
        stmia r2!, {r0, r1}
        ldmdb r2, {r3, r4}
        bx    lr

@ ---- exclusives ----
SNIPPET t_ldrex_strex
        ldrex r0, [r2]
        adds  r0, #1
        strex r3, r0, [r2]
        ldr   r4, [r2]
        bx    lr
SNIPPET t_strex_without_ldrex
        strex r3, r0, [r2]
        ldr   r4, [r2]
        bx    lr
SNIPPET t_clrex
        ldrex r0, [r2]
        clrex
        strex r3, r1, [r2]
        ldr   r4, [r2]
        bx    lr
SNIPPET t_strex_other_address
        ldrex r0, [r2]
        strex r3, r1, [r2, #4]
        ldr   r4, [r2, #4]
        bx    lr
SNIPPET t_exclusive_bytes_halves
        ldrexb r0, [r2]
        strexb r3, r1, [r2]
        adds  r7, r2, #2
        ldrexh r4, [r7]
        strexh r5, r1, [r7]
        ldr   r6, [r2]
        bx    lr
SNIPPET t_exception_clears_monitor
        ldr   r5, =0xE000E100         @ ISER0: IRQ0 on
        movs  r6, #1
        str   r6, [r5]
        ldrex r0, [r2]
        ldr   r5, =0xE000E200         @ ISPR0: IRQ0 pending, taken after this store
        str   r6, [r5]
        strex r3, r1, [r2]
        ldr   r4, [r2]
        bx    lr

@ ---- faults ----
SNIPPET t_ldrd_unaligned
f_ldrd_unaligned:
        ldrd  r0, r1, [r2]
        bx    lr
SNIPPET t_strd_unaligned
f_strd_unaligned:
        strd  r0, r1, [r2]
        bx    lr
SNIPPET t_ldm_unaligned
f_ldm_unaligned:
        ldm   r2, {r0, r1}
        bx    lr
SNIPPET t_stm_unaligned
f_stm_unaligned:
        stm   r2!, {r0, r1}
        bx    lr
SNIPPET t_ldrex_unaligned
f_ldrex_unaligned:
        ldrex r0, [r2]
        bx    lr
SNIPPET t_unalign_trp
        ldr   r5, =0xE000ED14         @ CCR.UNALIGN_TRP
        ldr   r6, [r5]
        orr   r6, r6, #8
        str   r6, [r5]
f_unalign_trp:
        ldrh  r0, [r2, #1]
        bx    lr
SNIPPET t_div_0_trp
        ldr   r5, =0xE000ED14         @ CCR.DIV_0_TRP
        ldr   r6, [r5]
        orr   r6, r6, #16
        str   r6, [r5]
f_div_0_trp:
        udiv  r0, r1, r3
        bx    lr
SNIPPET t_usagefault_enabled
        ldr   r5, =0xE000ED24         @ SHCSR.USGFAULTENA
        ldr   r6, [r5]
        orr   r6, r6, #0x40000
        str   r6, [r5]
f_usagefault_enabled:
        .inst.w 0xFBC11082            @ SMLALBB r1, r0, r1, r2
        bx    lr

@ Encodings the Cortex-M3 does not implement: each faults at its own address.
        .macro UNDEFINED name, word
SNIPPET t_\name
f_\name:
        .inst.w \word
        bx    lr
        .endm
        UNDEFINED smlalbb, 0xFBC11082      @ SMLALBB r1, r0, r1, r2
        UNDEFINED umaal,   0xFBE11062      @ UMAAL r1, r0, r1, r2
        UNDEFINED sxtab,   0xFA41F082      @ SXTAB r0, r1, r2
        UNDEFINED uxtah,   0xFA11F082      @ UXTAH r0, r1, r2
        UNDEFINED pkhbt,   0xEAC10002      @ PKHBT r0, r1, r2
        UNDEFINED qadd,    0xFA82F081      @ QADD r0, r1, r2
        UNDEFINED sel,     0xFAA1F082      @ SEL r0, r1, r2
        UNDEFINED ssat16,  0xF3210007      @ SSAT16 r0, #8, r1
        UNDEFINED smulbb,  0xFB11F002      @ SMULBB r0, r1, r2
        UNDEFINED udf_w,   0xF7F0A000      @ UDF.W #0
        UNDEFINED blx_imm, 0xF000E800      @ BLX (immediate): ARM state, not on the M profile
        .macro NOCOPROCESSOR name, word
SNIPPET t_\name
f_\name:
        .inst.w \word
        bx    lr
        .endm
        NOCOPROCESSOR vadd,  0xEE300A01    @ VADD.F32 s0, s0, s2
        NOCOPROCESSOR mrc,   0xEE100F10    @ MRC p15, 0, r0, c0, c0, 0
SNIPPET t_udf16
f_udf16:
        udf   #7
        bx    lr
