/*
 * Turns a byte stream into protocol inputs and replies into packets, and converts between hex text
 * and values. The decoder is a state machine that keeps its place between feed() calls: a `$`
 * resets it, body bytes go into both the sum and the payload, and the second checksum digit
 * decides which input comes out. The framing functions build an encoded body and leave the
 * delimiters and the sum to finish(). The hex parsers keep no state and answer malformed text with
 * nullopt.
 */
#include "tools/lib/gdb/rsp.h"

namespace linecam::gdb {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

// The sum covers the body as sent, so callers pass it with escapes and runs already applied. The
// body "OK" sums to 0x4f + 0x4b = 0x9a and gives `$OK#9a`.
std::string finish(const std::string &body) {
  std::uint8_t sum = 0;
  for (char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string out;
  out.reserve(body.size() + 4);
  out += '$';
  out += body;
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

}  // namespace

void Decoder::begin() {
  state_ = State::kBody;
  payload_.clear();
  sum_ = 0;
  oversized_ = false;
  raw_ = 0;
}

void Decoder::feed(std::string_view bytes, std::vector<Input> &out) {
  for (char c : bytes) {
    switch (state_) {
      case State::kIdle:
        if (c == '$') {
          begin();
        } else if (c == '+') {
          out.push_back({Input::Kind::kAck, {}});
        } else if (c == '-') {
          out.push_back({Input::Kind::kNack, {}});
        } else if (c == '\x03') {
          out.push_back({Input::Kind::kInterrupt, {}});
        }
        break;
      case State::kBody:
      case State::kEscape:
        if (c == '$') {  // never raw inside a packet: the one before was cut short
          out.push_back({Input::Kind::kTruncated, {}});
          begin();
          break;
        }
        // Only an unescaped `#` ends the body; one that follows `}` goes on below as data.
        if (c == '#' && state_ == State::kBody) {
          state_ = State::kSum1;
          break;
        }
        // The sum and the raw count take bytes as received, before the XOR: an escaped `#` arrives
        // as 0x7d 0x03 and counts as two bytes towards the limit.
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        if (++raw_ > limit_) oversized_ = true;
        if (state_ == State::kEscape) {
          state_ = State::kBody;
          if (!oversized_) payload_ += static_cast<char>(c ^ 0x20);
        } else if (c == '}') {
          state_ = State::kEscape;
        } else if (!oversized_) {
          payload_ += c;
        }
        // An oversized packet still runs through the states to its checksum, so the decoder stays
        // in step with the stream while holding none of the payload.
        if (oversized_) payload_.clear();
        break;
      case State::kSum1:
        given_ = hex_digit(c);
        // A bad first digit is only remembered here, so that the second one is consumed as part of
        // this packet and not read as input between packets.
        bad_digit_ = given_ < 0;
        state_ = State::kSum2;
        break;
      case State::kSum2: {
        int lo = hex_digit(c);
        state_ = State::kIdle;
        // The checksum is judged before the size, so a damaged oversized packet is reported as
        // kBadChecksum.
        if (bad_digit_ || lo < 0 || ((given_ << 4) | lo) != sum_) {
          out.push_back({Input::Kind::kBadChecksum, {}});
        } else if (oversized_) {
          out.push_back({Input::Kind::kOversized, {}});
        } else {
          out.push_back({Input::Kind::kPacket, std::move(payload_)});
        }
        // Needed on the delivered path too: a moved-from string has no guaranteed content.
        payload_.clear();
        break;
      }
    }
  }
}

std::string frame_plain(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (char c : payload) {
    if (needs_escape(c)) {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  return finish(body);
}

std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (std::size_t i = 0; i < payload.size();) {
    char c = payload[i];
    if (needs_escape(c)) {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < payload.size() && payload[i + run] == c) ++run;
    i += run;
    // c*n stands for n - 29 more copies of c: 3 to 97 of them, n never '#' (6), '$' (7) or
    // '}' (96), so that a reader that does not know runs still finds the packet's end.
    while (run > 0) {
      body += c;
      --run;
      // A count below 3 would fall under the space character (3 + 29 = 32), so one or two
      // remaining copies are written out.
      if (run < 3) {
        body.append(run, c);
        break;
      }
      // Here `run` counts the copies still owed after the literal c. Ten zeros leave 9, sent as
      // `0*&` (9 + 29 = 38). Eight leave 7, which would be `$`, so 5 go into the run and the last
      // two follow plainly: `0*"00`. What a shortened or capped run leaves over starts again with
      // a literal in the next pass.
      std::size_t n = run > 97 ? 97 : run;
      if (n == 6 || n == 7) n = 5;
      if (n == 96) n = 95;
      body += '*';
      body += static_cast<char>(n + 29);
      run -= n;
    }
  }
  return finish(body);
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<std::uint8_t>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view hex) {
  // Sixteen digits fill the 64 bits exactly, so the shift below never pushes a digit out.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : hex) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Lowest byte first, but the high digit first within each byte: 0x000001f8 becomes "f8010000".
std::string le32_hex(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i, v >>= 8) {
    out += kDigits[(v >> 4) & 15];
    out += kDigits[v & 15];
  }
  return out;
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  std::uint32_t v = 0;
  // Goes from the last byte to the first, since the last is the most significant: "f8010000" gives
  // 0x000001f8.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(i)]);
  return v;
}

std::string console_output(std::string_view text) { return "O" + to_hex(text); }

}  // namespace linecam::gdb
