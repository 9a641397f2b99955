// Basic types of the peripheral library.
#pragma once

#include <cstdint>

using tBoolean = std::uint8_t;  // unsigned 8-bit truth value
