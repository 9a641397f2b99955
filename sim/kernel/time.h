// Simulated time: absolute, in picoseconds (2^64 ps is about 213 days).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace sim {

using Time = std::uint64_t;  // picoseconds

constexpr Time kPicosecond = 1;
constexpr Time kNanosecond = 1000;
constexpr Time kMicrosecond = 1000 * kNanosecond;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;
constexpr Time kNever = std::numeric_limits<Time>::max();

// Seconds as a double, for messages.
inline double seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kSecond); }
std::string format_time(Time t);  // "1.234567890 s"

}  // namespace sim
