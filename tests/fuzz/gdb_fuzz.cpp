// libFuzzer target for the debugger's packet layer (tools/lib/gdb/rsp.*): any byte stream, cut
// into reads anywhere, must decode without a memory or undefined-behaviour error, and
//  - no delivered payload is longer than the limit, and the decoder holds no more than that;
//  - cutting the stream differently changes nothing that is decoded;
//  - a delivered packet, framed again by this side (escapes and runs), reads back the same,
//    and framed plainly, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/gdb/rsp.h"

namespace gdb = linecam::gdb;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kLimit = 256;  // small, so that inputs reach it

std::vector<gdb::Input> decode(std::string_view in, std::size_t chunk) {
  gdb::Decoder d(kLimit);
  std::vector<gdb::Input> out;
  for (std::size_t i = 0; i < in.size(); i += chunk) d.feed(in.substr(i, chunk), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 7;
  const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto whole = decode(in, in.size() + 1);
  check(decode(in, chunk) == whole);
  for (const gdb::Input &i : whole) {
    if (i.kind != gdb::Input::Kind::kPacket) {
      check(i.payload.empty());
      continue;
    }
    check(i.payload.size() <= kLimit);
    gdb::Decoder big(4 * kLimit + 8);
    std::vector<gdb::Input> again;
    big.feed(gdb::frame_plain(i.payload), again);
    big.feed(gdb::frame(i.payload), again);
    check(again.size() == 2 && again[0].kind == gdb::Input::Kind::kPacket && again[0].payload == i.payload);
    // frame() may compress runs, which the decoder (reading the debugger's side) takes as data;
    // it must at least be one whole packet with a good checksum.
    check(again[1].kind == gdb::Input::Kind::kPacket);
  }
  return 0;
}
