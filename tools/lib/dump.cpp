/*
 * Reads and writes the text form of a frame and cuts dumps out of a growing receive buffer.
 * find_prompt() tells where the dump begins, dump_extent() measures it from there, and the bytes
 * cut out that way go to parse_dump(), which yields either a frame or the first error.
 * dump_extent() looks at the framing alone, so a piece it delimits can still be refused by the
 * parser. Parser and format_dump() both take the chart marks from row_threshold() with the same
 * strict comparison, and must go on doing so for a formatted frame to parse.
 */
#include "tools/lib/dump.h"

#include <algorithm>
#include <cstdio>

namespace linecam::grab {
namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kRowEnd = "\r\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string describe_byte(char c) {
  switch (c) {
    case '\t': return "TAB";
    case '\r': return "CR";
    case '\n': return "LF";
    case ' ': return "' '";
    default: break;
  }
  // Where char is signed, a byte such as 0xff would be negative and print with more than two hex
  // digits, hence the cast. The range 0x21 to 0x7e is quoted; 0x1b falls through to the hex form.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", u);
  return hex;
}

namespace {

std::string show(char c) { return describe_byte(c); }

// One pass with a single cursor, pos_. Failures leave through fail(), which reports the cursor as
// the offset, so pos_ has to stand on the offending byte at that moment.
class Parser {
 public:
  explicit Parser(std::string_view b) : b_(b) {}

  DumpResult run() {
    Frame frame{};
    // Offset of each number's first digit, kept so that a wrong chart mark can name the number it
    // disagrees with.
    std::array<std::size_t, kPixels> number_at{};
    for (int p = 0; p < kPixels; ++p) {
      if (p > 0) {
        if (at_end()) return fail(0, p, "dump ends after " + std::to_string(p) + " of 128 numbers");
        if (cur() != '\t') {
          if (cur() == '\r')
            return fail(0, p, "number line ends after " + std::to_string(p) + " numbers (expected 128)");
          return fail(0, p, "expected TAB before pixel " + std::to_string(p) + ", got " + show(cur()));
        }
        ++pos_;
      }
      if (at_end()) return fail(0, p, "dump ends before the number of pixel " + std::to_string(p));
      if (!is_digit(cur()))
        return fail(0, p, "expected a digit of pixel " + std::to_string(p) + ", got " + show(cur()));
      const std::size_t start = pos_;
      unsigned value = 0;
      int digits = 0;
      while (!at_end() && is_digit(cur())) {
        // Tested before a fifth digit is taken in, so value cannot pass 9999 and the cursor rests
        // on the surplus digit.
        if (digits == 4) return fail(0, p, "pixel " + std::to_string(p) + " has more than 4 digits");
        value = value * 10 + static_cast<unsigned>(cur() - '0');
        ++digits;
        ++pos_;
      }
      // A lone 0 is accepted but 07 is not, since one value may have only one spelling. The cursor
      // goes back so that the error points at the number's start.
      if (digits > 1 && b_[start] == '0') {
        pos_ = start;
        return fail(0, p, "pixel " + std::to_string(p) + " has a leading zero");
      }
      if (value > kFullScale) {
        pos_ = start;
        return fail(0, p, "pixel " + std::to_string(p) + " is " + std::to_string(value) + ", above 1023");
      }
      frame[static_cast<std::size_t>(p)] = static_cast<std::uint16_t>(value);
      number_at[static_cast<std::size_t>(p)] = start;
    }

    // k and pos_ advance together, so a mismatch is reported at the exact byte of the four.
    for (std::size_t k = 0; k < kSeparator.size(); ++k, ++pos_) {
      if (at_end()) return fail(0, -1, "dump ends in the CR LF CR LF after the numbers");
      if (cur() != kSeparator[k]) {
        if (k == 0 && cur() == '\t') return fail(0, -1, "more than 128 numbers");
        return fail(0, -1, "expected CR LF CR LF after the 128th number, got " + show(cur()));
      }
    }

    for (int row = 1; row <= kChartRows; ++row) {
      // Row 1 has 8 * 1023 / 9 = 909: a sample of 910 needs '*' there, one of 909 a space.
      const int threshold = row_threshold(row);
      const std::string row_name = "chart row " + std::to_string(row);
      for (int j = 0; j < kPixels; ++j, ++pos_) {
        if (at_end()) return fail(row, j, "dump ends in " + row_name);
        const char c = cur();
        if (c == '\r')
          return fail(row, j, row_name + " ends after " + std::to_string(j) + " characters (expected 128)");
        if (c != '*' && c != ' ') return fail(row, j, "expected '*' or ' ' in the chart, got " + show(c));
        const unsigned sample = frame[static_cast<std::size_t>(j)];
        const bool marked = static_cast<int>(sample) > threshold;
        if ((c == '*') != marked) {
          const std::string pixel = "pixel " + std::to_string(j) + " is " + std::to_string(sample) +
                                    " (byte " + std::to_string(number_at[static_cast<std::size_t>(j)]) + ")";
          return fail(row, j,
                      c == '*' ? "'*' but " + pixel + ", not above the row threshold " + std::to_string(threshold)
                               : "' ' but " + pixel + ", above the row threshold " + std::to_string(threshold));
        }
      }
      for (std::size_t k = 0; k < kRowEnd.size(); ++k, ++pos_) {
        if (at_end()) return fail(row, -1, "dump ends at the end of " + row_name);
        if (cur() != kRowEnd[k]) {
          // The cursor is on the row's 129th character, hence column 128, one past the last pixel.
          if (k == 0 && (cur() == '*' || cur() == ' '))
            return fail(row, kPixels, row_name + " is longer than 128 characters");
          return fail(row, -1, "expected CR LF at the end of " + row_name + ", got " + show(cur()));
        }
      }
    }
    if (!at_end())
      return fail(kChartRows + 1, -1, std::to_string(b_.size() - pos_) + " unexpected bytes after the chart");
    DumpResult r;
    r.frame = frame;
    return r;
  }

 private:
  bool at_end() const { return pos_ >= b_.size(); }
  // Needs at_end() to be false: the view's operator[] checks no range.
  char cur() const { return b_[pos_]; }
  DumpResult fail(int row, int column, std::string what) const {
    DumpResult r;
    r.error = DumpError{pos_, row, column, std::move(what)};
    return r;
  }

  // The bytes are not copied and must outlive the parser; the result owns its data and may outlive
  // them.
  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace

DumpResult parse_dump(std::string_view bytes) { return Parser(bytes).run(); }

// A sample of 500 gives spaces in rows 1 to 4 (row 4 has threshold 568) and '*' in rows 5 to 8
// (row 5 has 454).
std::string format_dump(const Frame &frame) {
  std::string out;
  out.reserve(kMaxDumpBytes);
  for (int p = 0; p < kPixels; ++p) {
    if (p > 0) out += '\t';
    out += std::to_string(frame[static_cast<std::size_t>(p)]);
  }
  out += kSeparator;
  for (int row = 1; row <= kChartRows; ++row) {
    for (int j = 0; j < kPixels; ++j)
      out += static_cast<int>(frame[static_cast<std::size_t>(j)]) > row_threshold(row) ? '*' : ' ';
    out += kRowEnd;
  }
  return out;
}

// Column -1 means the separator in row 0 and the closing CR LF in a chart row. An overlong third
// row reads "chart row 3, column 128".
std::string describe_location(const DumpError &e) {
  std::string s = "byte " + std::to_string(e.offset) + ", ";
  if (e.row == 0)
    s += e.column >= 0 ? "number line, pixel " + std::to_string(e.column) : std::string("separator");
  else if (e.row <= kChartRows)
    s += "chart row " + std::to_string(e.row) +
         (e.column >= 0 ? ", column " + std::to_string(e.column) : std::string(", row end"));
  else
    s += "after the chart";
  return s;
}

// A prompt whose CR LF has not arrived yet does not match, so the search has to be repeated with
// more bytes.
std::optional<std::size_t> find_prompt(std::string_view buf) {
  static const std::string line = std::string(kPromptText) + "\r\n";
  const std::size_t at = buf.find(line);
  if (at == std::string_view::npos) return std::nullopt;
  return at + line.size();
}

std::optional<std::size_t> dump_extent(std::string_view buf) {
  static const std::string next_prompt = "\r\n" + std::string(kPromptText) + "\r\n";
  std::optional<std::size_t> end;

  // Rows are counted by their CR LF, whatever their length or content. With fewer than eight, end
  // stays empty and the next prompt or the size limit decides.
  if (const std::size_t sep = buf.find(kSeparator); sep != std::string_view::npos) {
    std::size_t pos = sep + kSeparator.size();
    int rows = 0;
    while (rows < kChartRows) {
      const std::size_t e = buf.find(kRowEnd, pos);
      if (e == std::string_view::npos) break;
      pos = e + kRowEnd.size();
      ++rows;
    }
    if (rows == kChartRows) end = pos;
  }
  // A dump cut short is followed by the next prompt: the dump ends where it starts.
  if (const std::size_t p = buf.find(next_prompt); p != std::string_view::npos && (!end || p < *end)) end = p;
  // Overlong rows can put the eighth line end past the limit, hence the cap. Without any end, 1683
  // + 60 = 1743 bytes settle it: a prompt starting at offset 1682 is complete at 1742.
  if (end) return std::min(*end, kMaxDumpBytes);
  // Past the longest valid dump, and far enough past it that a prompt starting within it
  // would have been seen whole.
  if (buf.size() >= kMaxDumpBytes + next_prompt.size()) return kMaxDumpBytes;
  return std::nullopt;
}

}  // namespace linecam::grab
