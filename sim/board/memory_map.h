// The LM3S811's peripherals as the board maps them: each block's base address (every block
// is one 4 KB page) and the RCGC bit that gates its clock.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/bus.h"

namespace sim::memory_map {

struct Block {
  std::uint32_t base;
  Bus::Gate gate;  // RCGC register and bit; reg -1: always clocked
};

constexpr std::uint32_t kBlockSize = 0x1000;

constexpr Block kSysCtl{0x400FE000, {-1, 0}};
constexpr Block kNvic{0xE000E000, {-1, 0}};  // the system control space of the core
constexpr std::array<Block, 5> kGpio{{{0x40004000, {2, 1u << 0}},    // port A
                                      {0x40005000, {2, 1u << 1}},    // B
                                      {0x40006000, {2, 1u << 2}},    // C
                                      {0x40007000, {2, 1u << 3}},    // D
                                      {0x40024000, {2, 1u << 4}}}};  // E
constexpr Block kAdc{0x40038000, {0, 1u << 16}};
constexpr std::array<Block, 3> kTimer{{{0x40030000, {1, 1u << 16}},
                                       {0x40031000, {1, 1u << 17}},
                                       {0x40032000, {1, 1u << 18}}}};
constexpr std::array<Block, 2> kUart{{{0x4000C000, {1, 1u << 0}}, {0x4000D000, {1, 1u << 1}}}};
constexpr Block kI2c0{0x40020000, {1, 1u << 12}};

}  // namespace sim::memory_map
