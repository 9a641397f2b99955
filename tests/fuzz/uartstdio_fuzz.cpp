// libFuzzer target for UARTprintf, run against the real console code on a fake UART.
//
// Input: the format text up to the first NUL byte; then up to eight 32-bit little-endian
// argument words; the bytes after them are a text pool. A %s argument points into the pool
// (at word % pool size), whose last byte is NUL. Format and pool live in heap blocks of
// exactly their size, so a read past either NUL is caught by AddressSanitizer.
//
// The arguments are passed with the types the directives take (a pointer for %s, a 32-bit
// value otherwise), found by scanning the format. Inputs with more than eight argument
// directives, or with a width of more than three digits (only a long run of blanks), are
// skipped.
//
// Checks: no memory or undefined-behaviour error; every line feed sent is preceded by a
// carriage return; the output equals that of an independent model of the formatter rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_hostport.h"
#include "utils/uartstdio.h"

namespace {

constexpr std::size_t kMaxArgs = 8;
constexpr std::size_t kMaxFormat = 512;

enum class Kind { kNumber, kText };

struct Args {
  Kind kind[kMaxArgs];
  std::uint32_t word[kMaxArgs];
  const char *text[kMaxArgs];
  std::size_t count = 0;
};

// Which arguments the format takes, in order; false when the input is skipped.
bool scan(const std::string &fmt, Args &a) {
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    std::size_t digits = 0;
    while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
      ++i;
      ++digits;
    }
    if (digits > 3) return false;
    if (i + 1 >= fmt.size()) break;
    char c = fmt[++i];
    Kind k;
    if (c == 's') k = Kind::kText;
    else if (std::strchr("cduxXp", c) != nullptr) k = Kind::kNumber;
    else continue;
    if (a.count == kMaxArgs) return false;
    a.kind[a.count++] = k;
  }
  return true;
}

// Calls UARTprintf with a.count arguments of the scanned kinds.
template <class... T>
void call(const char *fmt, const Args &a, T... v) {
  constexpr std::size_t n = sizeof...(T);
  if constexpr (n == kMaxArgs) {
    UARTprintf(fmt, v...);
  } else {
    if (a.count == n) {
      UARTprintf(fmt, v...);
    } else if (a.kind[n] == Kind::kText) {
      call(fmt, a, v..., a.text[n]);
    } else {
      call(fmt, a, v..., static_cast<unsigned>(a.word[n]));
    }
  }
}

// The formatter's rules, written independently: what the terminal must receive.
std::string number(std::uint32_t v, std::uint32_t radix, bool neg, std::uint32_t width, char fill) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % radix]);
    v /= radix;
  } while (v != 0);
  std::size_t used = digits.size() + (neg ? 1 : 0);
  std::size_t pad = width > used ? width - used : 0;
  if (pad > 14) pad = 0;
  std::string sign = neg ? "-" : "";
  if (fill == '0') return sign + std::string(pad, '0') + digits;
  return std::string(pad, ' ') + sign + digits;
}

std::string expected(const std::string &fmt, const Args &a) {
  std::string out;
  std::size_t arg = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    std::uint32_t width = 0;
    char fill = ' ';
    while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
      if (fmt[i + 1] == '0' && width == 0) fill = '0';
      width = width * 10 + static_cast<std::uint32_t>(fmt[++i] - '0');
    }
    if (i + 1 >= fmt.size()) {
      out += "ERROR";
      break;
    }
    char c = fmt[++i];
    switch (c) {
      case '%': out += '%'; break;
      case 'c': out += static_cast<char>(a.word[arg++]); break;
      case 's': {
        std::string s = a.text[arg++];
        out += s;
        if (width > s.size()) out += std::string(width - s.size(), ' ');
        break;
      }
      case 'd': {
        std::uint32_t v = a.word[arg++];
        bool neg = static_cast<std::int32_t>(v) < 0;
        out += number(neg ? 0u - v : v, 10, neg, width, fill);
        break;
      }
      case 'u': out += number(a.word[arg++], 10, false, width, fill); break;
      case 'x':
      case 'X':
      case 'p': out += number(a.word[arg++], 16, false, width, fill); break;
      default: out += "ERROR"; break;
    }
  }
  std::string wire;  // every line feed goes out as CR LF
  for (char c : out) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool started = [] {
    UARTStdioInit(0);
    return true;
  }();
  (void)started;

  const std::uint8_t *end = data + size;
  const std::uint8_t *nul = static_cast<const std::uint8_t *>(std::memchr(data, 0, size));
  const std::uint8_t *fmt_end = nul != nullptr ? nul : end;
  if (static_cast<std::size_t>(fmt_end - data) > kMaxFormat) return 0;
  std::string fmt(reinterpret_cast<const char *>(data), static_cast<std::size_t>(fmt_end - data));

  Args a;
  if (!scan(fmt, a)) return 0;
  const std::uint8_t *p = nul != nullptr ? nul + 1 : end;
  for (std::size_t i = 0; i < kMaxArgs; ++i) {
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      std::uint32_t byte = p < end ? *p++ : 0;
      w |= byte << (8 * b);
    }
    a.word[i] = w;
  }
  std::size_t pool_len = static_cast<std::size_t>(end - p > 0 ? end - p : 0);
  auto *pool = static_cast<char *>(std::malloc(pool_len + 1));
  if (pool_len != 0) std::memcpy(pool, p, pool_len);
  pool[pool_len] = '\0';
  for (std::size_t i = 0; i < kMaxArgs; ++i) a.text[i] = pool + a.word[i] % (pool_len + 1);

  auto *fmt_copy = static_cast<char *>(std::malloc(fmt.size() + 1));
  std::memcpy(fmt_copy, fmt.c_str(), fmt.size() + 1);

  std::string &out = fuzzboard::output();
  out.clear();
  call(fmt_copy, a);

  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
  }
  if (out != expected(fmt, a)) std::abort();

  std::free(fmt_copy);
  std::free(pool);
  return 0;
}
