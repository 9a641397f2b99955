// What the Cortex-M3 core's instruction execution asks of its exception model and system
// state (sim/cpu/armv7m/arm_system.cpp). The executor decodes and runs instructions; whatever
// an instruction does to the special registers, to the exception state, or a fault it raises,
// goes through these entry points, members of sim::ArmCore:
//
//   std::uint32_t read_special(unsigned sysm);       MRS: SYSm as encoded (APSR 0 .. CONTROL 20)
//   void write_special(unsigned sysm, std::uint32_t value, unsigned mask);
//                                                     MSR: `mask` is the encoding's mask field
//                                                     (bit 1: nzcvq; bit 0: g, absent on the M3)
//   void change_processor_state(bool disable, bool primask, bool faultmask);   CPS
//   void supervisor_call(unsigned imm);               SVC #imm
//   void write_pc(std::uint32_t value);               BX, BLX, POP/LDM/LDR of the PC: an
//                                                     EXC_RETURN in handler mode, or a target
//                                                     whose bit 0 is the Thumb state
//   [[noreturn]] void raise_fault(Fault kind, const std::string &what, std::uint32_t address = 0);
//                                                     the instruction is abandoned (no register
//                                                     written) and the fault taken, or escalated
//   void wait_for_interrupt();                        WFI (and WFE, as a WFI here)
//
// The fault kinds are the causes the fault status registers name, each the bit it sets.
#pragma once

#include <cstdint>

namespace sim {

enum class Fault : std::uint8_t {
  // UsageFault (UFSR, CFSR bits 16..25)
  kUndefinedInstruction,  // UNDEFINSTR: an encoding the Cortex-M3 does not implement
  kInvalidState,          // INVSTATE: execution with EPSR.T clear (a branch to an even address)
  kInvalidPc,             // INVPC: an EXC_RETURN that does not match the exception state
  kNoCoprocessor,         // NOCP: a coprocessor instruction
  kUnaligned,             // UNALIGNED: an unaligned LDM/STM/LDRD/STRD/LDREX, or any with UNALIGN_TRP
  kDivideByZero,          // DIVBYZERO: SDIV/UDIV by 0 with CCR.DIV_0_TRP set
  // MemManage (MMFSR, CFSR bits 0..7)
  kExecuteNever,          // IACCVIOL: instruction fetch from an execute-never region
  kDataAccess,            // DACCVIOL: a data access the privilege level forbids (MMFAR valid)
  // BusFault (BFSR, CFSR bits 8..15)
  kInstructionBus,        // IBUSERR: instruction fetch where nothing answers
  kPreciseData,           // PRECISERR: a data access where nothing answers (BFAR valid)
  kImpreciseData,         // IMPRECISERR
};

}  // namespace sim
