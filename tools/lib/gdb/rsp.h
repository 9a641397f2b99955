// The GDB remote serial protocol's packet layer: framing, checksums, escapes, run-length
// replies, acknowledgements and the interrupt byte. No sockets and no simulator here: bytes in,
// inputs out; a reply in, bytes out.
//
// A packet is `$payload#cc`, cc the sum of the payload's bytes modulo 256 as two hex digits.
// In a payload, `}` escapes the next byte (sent XOR 0x20); the debugger escapes `#`, `$` and `}`
// in binary data (`X`), and this side escapes those and `*` in everything it sends. A reply may
// compress a run of one character as `c*n`: n - 29 more copies of c (the debugger never sends
// runs, so `*` in what it sends is data). Outside a packet, `+` and `-` acknowledge and 0x03 is
// the debugger's interrupt (Ctrl-C); anything else there is line noise and ignored.
//
// Payloads are bounded: a packet of more than the limit is read to its end without keeping
// what is beyond the limit, and is reported as oversized rather than delivered, so a peer can
// make the decoder hold no more than the limit, whatever it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linecam::gdb {

// The most payload a packet may carry either way (announced in qSupported as PacketSize).
constexpr std::size_t kPacketSize = 4096;

struct Input {
  enum class Kind {
    kPacket,       // a whole packet with a good checksum; payload unescaped
    kInterrupt,    // 0x03 between packets
    kAck,          // +
    kNack,         // -: resend the last reply
    kBadChecksum,  // a whole packet whose checksum does not match (or is not hex): answer -
    kOversized,    // a whole packet beyond the limit: its payload is dropped
    kTruncated,    // a packet cut short by the start of another one: answer -
  };
  Kind kind;
  std::string payload;  // kPacket only
  bool operator==(const Input &) const = default;
};

class Decoder {
 public:
  explicit Decoder(std::size_t limit = kPacketSize) : limit_(limit) {}
  // Appends to `out` every input that `bytes` completes; a packet may span calls.
  void feed(std::string_view bytes, std::vector<Input> &out);
  // Whether a packet has begun and not ended (a peer that closes now cut it short).
  bool in_packet() const { return state_ != State::kIdle; }

 private:
  enum class State { kIdle, kBody, kEscape, kSum1, kSum2 };
  void begin();
  std::size_t limit_;
  State state_ = State::kIdle;
  std::string payload_;
  std::uint8_t sum_ = 0;     // of the raw bytes between $ and #
  std::size_t raw_ = 0;      // how many there were
  int given_ = 0;            // the checksum's first digit
  bool bad_digit_ = false;
  bool oversized_ = false;
};

// `$payload#cc` with `#`, `$`, `}` and `*` escaped and runs of four or more of one character
// compressed.
std::string frame(std::string_view payload);
// `$payload#cc` with the escapes only (no runs), as a plain peer would send it.
std::string frame_plain(std::string_view payload);

// ---- payload helpers ----
std::string to_hex(std::string_view bytes);  // lower case, two digits a byte
// Hex digits to bytes; nullopt for an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number of at most 16 digits (nothing else); nullopt otherwise.
std::optional<std::uint64_t> parse_hex(std::string_view hex);
// A 32-bit value as eight hex digits in the target's (little-endian) byte order.
std::string le32_hex(std::uint32_t v);
// Eight hex digits in little-endian byte order; nullopt if they are not exactly that.
std::optional<std::uint32_t> parse_le32_hex(std::string_view hex);
// The debugger's console: an `O` packet's payload carrying `text`.
std::string console_output(std::string_view text);

}  // namespace linecam::gdb
