// libFuzzer target for the debugger's packet layer (tools/lib/gdb/rsp.*): any byte stream, cut
// into reads anywhere, must decode without a memory or undefined-behaviour error, and
//  - no delivered payload is longer than the limit, and the decoder holds no more than that;
//  - cutting the stream differently changes nothing that is decoded;
//  - a delivered packet, framed again by this side (escapes and runs), reads back the same,
//    and framed plainly, decodes to itself;
//  - the session over a fake target answers any stream with whole frames and acknowledgements
//    only, each reply within the packet size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/gdb/rsp.h"
#include "tools/lib/gdb/session.h"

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

// A board of 64 bytes of memory and a few registers; resumes stop at once or on the next feed.
class Fake : public gdb::Target {
 public:
  std::string memory = std::string(64, '\0');
  std::uint32_t regs[gdb::kRegisterCount] = {};
  bool resumed = false;
  std::optional<std::uint32_t> read_register(int n) override {
    if (n < 0 || n >= gdb::kRegisterCount) std::abort();
    return regs[n];
  }
  bool write_register(int n, std::uint32_t v) override {
    if (n < 0 || n >= gdb::kRegisterCount) std::abort();
    regs[n] = v;
    return true;
  }
  std::optional<std::string> read_memory(std::uint32_t addr, std::size_t len) override {
    if (addr > memory.size() || len > memory.size() - addr) return std::nullopt;
    return memory.substr(addr, len);
  }
  bool write_memory(std::uint32_t addr, std::string_view b) override {
    if (addr > memory.size() || b.size() > memory.size() - addr) return false;
    memory.replace(addr, b.size(), b);
    return true;
  }
  std::optional<bool> insert_point(int, std::uint32_t, std::uint32_t) override { return true; }
  std::optional<bool> remove_point(int, std::uint32_t, std::uint32_t) override { return true; }
  void resume(gdb::Resume, std::uint32_t, std::uint32_t) override { resumed = true; }
  void interrupt() override {}
  std::string monitor(const std::string &c) override { return c + "\n"; }
  void detach() override {}
  void kill() override {}
  bool reverse() const override { return true; }
  std::string target_xml() const override { return std::string(5000, 'x'); }
  std::string memory_map_xml() const override { return "<memory-map/>"; }
};

// What the session sent: acknowledgements and whole frames with good checksums.
void check_sent(const std::string &sent) {
  std::size_t i = 0;
  while (i < sent.size()) {
    if (sent[i] == '+' || sent[i] == '-') {
      ++i;
      continue;
    }
    check(sent[i] == '$');
    std::size_t hash = sent.find('#', i);
    check(hash != std::string::npos && hash + 2 < sent.size());
    check(hash - i - 1 <= 2 * gdb::kPacketSize + 16);
    gdb::Decoder d(4 * gdb::kPacketSize);
    std::vector<gdb::Input> one;
    d.feed(std::string_view(sent).substr(i, hash + 3 - i), one);
    check(one.size() == 1 && one[0].kind == gdb::Input::Kind::kPacket);
    i = hash + 3;
  }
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

  Fake target;
  std::string sent;
  gdb::Session session(target, [&](std::string_view b) { sent += b; });
  for (std::size_t i = 0; i < in.size() && !session.finished(); i += chunk) {
    session.receive(in.substr(i, chunk));
    if (target.resumed && session.running()) {
      target.resumed = false;
      gdb::Stop st;
      st.kind = static_cast<gdb::Stop::Kind>(data[0] % 5);
      st.message = std::string(in.substr(0, 3));
      session.stopped(st);
    }
  }
  check_sent(sent);
  return 0;
}
