// The camera's serial frame dump: its wire format, a strict parser/validator, and the framing
// that finds prompts and dumps in the byte stream coming from the serial port.
//
// On the wire (every line feed is preceded by a carriage return):
//   prompt     CR LF "Press ENTER to display most recent data from the buffer." CR LF
//   (the device waits for a CR from the terminal, then sends the dump:)
//   numbers    128 decimal samples 0..1023, no sign, no leading zeros, separated by one TAB
//   separator  CR LF CR LF
//   chart      8 rows, top first; row r (r = 1..8) uses i = 9 - r and the threshold
//              T = i * 1023 / 9; column j is '*' when sample j > T, else ' '; each row is
//              exactly 128 characters followed by CR LF
// The next prompt follows once the device has read out a fresh frame.
//
// The format is canonical: a frame has exactly one valid dump, so a dump that passes
// parse_dump() is byte for byte format_dump() of the frame it yields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linecam::grab {

inline constexpr int kPixels = 128;
inline constexpr int kChartRows = 8;
inline constexpr int kFullScale = 1023;
// The longest valid dump: 128 four-digit numbers, 127 TABs, the separator, 8 rows of 130.
inline constexpr std::size_t kMaxDumpBytes = 128 * 4 + 127 + 4 + kChartRows * (kPixels + 2);
static_assert(kMaxDumpBytes == 1683);

inline constexpr std::string_view kPromptText = "Press ENTER to display most recent data from the buffer.";
static_assert(kPromptText.size() == 56);

using Frame = std::array<std::uint16_t, kPixels>;

// Threshold of chart row `row` (1 = top .. 8 = bottom): a sample above it is marked '*'.
constexpr int row_threshold(int row) { return (kChartRows + 1 - row) * kFullScale / (kChartRows + 1); }
static_assert(row_threshold(1) == 909 && row_threshold(8) == 113);

// Where a dump went wrong. `offset` is the byte offset from the dump's first byte (the first
// digit of pixel 0). `row` is 0 in the number line and separator, 1..8 in the chart (top
// first), 9 after it. `column` is the pixel index (in the number line: the number being
// read; in the chart: the character column), or -1 where no pixel applies.
struct DumpError {
  std::size_t offset = 0;
  int row = 0;
  int column = -1;
  std::string what;
};

struct DumpResult {
  std::optional<Frame> frame;    // set when the dump is valid
  std::optional<DumpError> error;  // set when it is not (the first fault in byte order)
  bool ok() const { return frame.has_value(); }
};

// Parses and validates exactly one dump (no prompt, nothing after the last row's CR LF).
DumpResult parse_dump(std::string_view bytes);

// The dump the device sends for `frame` (values above 1023 are not representable; callers
// pass valid samples).
std::string format_dump(const Frame &frame);

// A received byte as it reads in a message: '7', ' ', TAB, CR, LF or 0x1b (never raw).
std::string describe_byte(char c);

// "where" of an error as a person reads it: "byte 901, chart row 3, column 17".
std::string describe_location(const DumpError &e);

// Framing. Both work on the bytes received so far and return nullopt while more are needed.
//
// find_prompt: offset just past the first complete prompt line (its text and CR LF) in `buf`.
std::optional<std::size_t> find_prompt(std::string_view buf);
// dump_extent: given the bytes after a prompt (the dump starts at offset 0), the length of
// the dump once it is complete: after the 8th CR LF that follows the first CR LF CR LF, or
// where the next prompt starts, or at kMaxDumpBytes (a longer dump is not valid anyway),
// whichever comes first.
std::optional<std::size_t> dump_extent(std::string_view buf);

}  // namespace linecam::grab
