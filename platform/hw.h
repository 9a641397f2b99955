// Memory-mapped register access and memory that must be touched exactly as written.
//
// One source line, two back ends:
//   ARM build:  HWREG(a) is a single volatile 32-bit load or store at address a.
//   Host build: HWREG(a) is a small value object whose conversions and assignments
//               call the simulated bus (hostport::read32 / hostport::write32).
// A compound assignment (|=, &=, ...) is one read followed by one write in both builds,
// exactly as the instruction sequence on the chip.
#pragma once

#include <cstdint>

#if defined(LINECAM_HOST)
#include "sim/hostport/hostport.h"
#define HWREG(x) (::hostport::Reg{static_cast<std::uint32_t>(x)})
// Memory shared between interrupt contexts, or a local whose accesses must really happen
// (a busy-wait counter). On the host every access costs cycles and is a point at which a
// due interrupt may be taken.
template <class T>
using Volatile = ::hostport::Volatile<T>;
// A local whose accesses must really happen and that no other context can see: on the host
// the same cost per access as Volatile, without the bookkeeping of a possible wait on it.
template <class T>
using VolatileLocal = ::hostport::Volatile<T, false>;
#else
#define HWREG(x) (*reinterpret_cast<volatile std::uint32_t *>(static_cast<std::uintptr_t>(x)))
template <class T>
using Volatile = volatile T;
template <class T>
using VolatileLocal = volatile T;
#endif
