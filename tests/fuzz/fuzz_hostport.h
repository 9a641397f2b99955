// The fuzz board's output: every byte written to UART0's data register.
#pragma once

#include <string>

namespace fuzzboard {
std::string &output();
}  // namespace fuzzboard
