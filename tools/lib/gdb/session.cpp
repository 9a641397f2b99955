/*
 * Turns the bytes from the debugger's connection into calls on a Target and frames the answers.
 * receive() feeds the decoder, settles the acknowledgement of what comes out and hands whole
 * packets to packet(). A resume accepted by resume_packet() sets running_ and gets its answer
 * later, when the owner calls stopped(); packets that come in between are not acted on. Console
 * text shares the connection, so its place relative to the stop reply matters. A detach or a kill
 * sets finished_, after which input is ignored.
 */
#include "tools/lib/gdb/session.h"

#include <cstdio>
#include <vector>

namespace linecam::gdb {

namespace {

constexpr const char *kError = "E01";        // malformed or unreadable
constexpr const char *kErrorSize = "E22";    // beyond the packet size

// Without leading zeros, whatever the width: 0x400 gives "400".
std::string hex8(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// "ADDR,LEN" (hex); the rest after `stop` (':' or end) goes to *rest.
bool parse_addr_len(std::string_view s, std::uint32_t *addr, std::uint32_t *len, std::string_view *rest = nullptr) {
  auto comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  // The first colon after the comma ends the length, so a ':' further on stays part of the data:
  // "20000000,4:ab:d" splits into 20000000, 4 and "ab:d".
  auto colon = s.find(':', comma);
  std::string_view len_text = s.substr(comma + 1, colon == std::string_view::npos ? std::string_view::npos : colon - comma - 1);
  auto a = parse_hex(s.substr(0, comma));
  auto l = parse_hex(len_text);
  // Checked before the casts, which would silently drop the bits above 32.
  if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) return false;
  *addr = static_cast<std::uint32_t>(*a);
  *len = static_cast<std::uint32_t>(*l);
  // A caller that asks for the rest needs the colon; for the others, what follows it is ignored.
  if (rest != nullptr) {
    if (colon == std::string_view::npos) return false;
    *rest = s.substr(colon + 1);
  }
  return true;
}

}  // namespace

Session::Session(Target &target, std::function<void(std::string_view)> send)
    : target_(target), send_(std::move(send)) {}

// Keeps the framed bytes so that a '-' can be answered with the same packet. Console packets and
// acknowledgements go straight to send_ and do not take its place.
void Session::reply(std::string_view payload) {
  last_reply_ = frame(payload);
  send_(last_reply_);
}

void Session::console(std::string_view text) {
  if (text.empty()) return;
  // O packets only while the target runs (gdb reads them while it waits for a stop); at a
  // stop they go out just before the stop reply.
  if (running_) {
    // One packet for every 512 bytes: 1200 bytes go out as 512, 512 and 176.
    for (std::size_t i = 0; i < text.size(); i += 512) send_(frame(console_output(text.substr(i, 512))));
  } else {
    // Held until stopped() sends it ahead of the next stop's own message.
    last_stop_.message += text;
  }
}

void Session::receive(std::string_view bytes) {
  std::vector<Input> in;
  decoder_.feed(bytes, in);
  for (Input &i : in) {
    // A detach or kill earlier in the same batch drops the inputs behind it.
    if (finished_) return;
    switch (i.kind) {
      case Input::Kind::kInterrupt:
        if (running_) target_.interrupt();
        break;
      case Input::Kind::kAck: break;
      case Input::Kind::kNack:
        if (acks_ && !last_reply_.empty()) send_(last_reply_);
        break;
      case Input::Kind::kBadChecksum:
      case Input::Kind::kTruncated:
        if (acks_) send_("-");
        break;
      case Input::Kind::kOversized:
        // Acknowledged although it is refused: a '-' would make the debugger send the same
        // oversized packet again.
        if (acks_) send_("+");
        reply(kErrorSize);
        break;
      case Input::Kind::kPacket:
        if (acks_) send_("+");
        if (running_) break;  // only the interrupt byte is meant while the target runs
        packet(i.payload);
        break;
    }
  }
}

// A write watchpoint at 0x20000010 with signal 5 gives "T05watch:20000010;thread:1;". The mask
// keeps the signal to two digits, which is what fits in sig.
std::string Session::stop_reply(const Stop &s) const {
  char sig[4];
  std::snprintf(sig, sizeof sig, "%02x", s.signal & 0xFF);
  std::string r = std::string("T") + sig;
  switch (s.kind) {
    case Stop::Kind::kSignal: break;
    case Stop::Kind::kSoftwareBreak: r += "swbreak:;"; break;
    case Stop::Kind::kHardwareBreak: r += "hwbreak:;"; break;
    case Stop::Kind::kWatch:
      r += s.access == Stop::Access::kWrite ? "watch:" : s.access == Stop::Access::kRead ? "rwatch:" : "awatch:";
      r += hex8(s.address) + ";";
      break;
    case Stop::Kind::kHistoryEnd: r += "replaylog:begin;"; break;
  }
  r += "thread:1;";
  return r;
}

// A stop without a resume before it is dropped, since the debugger is not waiting for one. The
// held console text is taken out before last_stop_ is overwritten, and the O packets go out before
// the T packet, which ends the debugger's wait. last_stop_ then serves a later '?', its message
// emptied to collect new console text.
void Session::stopped(const Stop &stop) {
  if (!running_) return;
  running_ = false;
  std::string message = last_stop_.message + stop.message;
  last_stop_ = stop;
  last_stop_.message.clear();
  for (std::size_t i = 0; i < message.size(); i += 512) send_(frame(console_output(std::string_view(message).substr(i, 512))));
  reply(stop_reply(stop));
}

// All kRegisterCount values in order, 8 digits each. A register the core lacks still takes its 8
// places, or the ones after it would be read from the wrong offset.
std::string Session::read_registers() {
  std::string r;
  for (int n = 0; n < kRegisterCount; ++n) {
    auto v = target_.read_register(n);
    r += v ? le32_hex(*v) : "xxxxxxxx";
  }
  return r;
}

// One piece of a document: 'm' in front when more follows, 'l' on the last. For a document of 1000
// bytes, "0,200" (hex) gives 'm' and 512 bytes, then "200,200" gives 'l' and the other 488, if the
// cap of half a packet allows 512.
std::string Session::xfer(std::string_view annex, std::string_view args, const std::string &document) {
  (void)annex;
  std::uint32_t off = 0, len = 0;
  if (!parse_addr_len(args, &off, &len)) return kError;
  if (off >= document.size()) return "l";
  std::size_t n = std::min<std::size_t>(len, kPacketSize / 2);
  n = std::min(n, document.size() - off);
  return (off + n >= document.size() ? "l" : "m") + document.substr(off, n);
}

// The output goes out here as console packets; the returned "OK" is framed by the caller and ends
// the command.
std::string Session::monitor_packet(std::string_view hex) {
  auto cmd = from_hex(hex);
  if (!cmd) return kError;
  std::string out = target_.monitor(*cmd);
  for (std::size_t i = 0; i < out.size(); i += 512) send_(frame(console_output(std::string_view(out).substr(i, 512))));
  return "OK";
}

// c, s, C, S (a signal to deliver is dropped: the board has no signals), vCont, bc, bs.
bool Session::resume_packet(std::string_view p) {
  // False means nothing was resumed and nothing sent: the caller picks the error or the empty
  // reply.
  if (p == "bc" || p == "bs") {
    if (!target_.reverse()) return false;
    // Set before resume() here and in the branches below: a stop reported from inside that call
    // would otherwise be dropped by stopped().
    running_ = true;
    target_.resume(p == "bc" ? Resume::kReverseContinue : Resume::kReverseStep, 0, 0);
    return true;
  }
  if (p.starts_with("vCont;")) {
    // The first action for our one thread (or for all) decides.
    std::string_view rest = p.substr(6);
    // "vCont;s:1;c" comes down to "s:1" and then to "s".
    std::string_view action = rest.substr(0, rest.find(';'));
    action = action.substr(0, action.find(':'));
    if (action.empty()) return false;
    char a = action[0];
    if (a == 'c' || a == 'C') {
      running_ = true;
      target_.resume(Resume::kContinue, 0, 0);
      return true;
    }
    if (a == 's' || a == 'S') {
      running_ = true;
      target_.resume(Resume::kStep, 0, 0);
      return true;
    }
    // Step while the pc is in a range: "r8000,8010" gives start 0x8000 and end 0x8010.
    if (a == 'r') {
      auto comma = action.find(',');
      if (comma == std::string_view::npos) return false;
      auto start = parse_hex(action.substr(1, comma - 1));
      auto end = parse_hex(action.substr(comma + 1));
      if (!start || !end || *start > 0xFFFFFFFFu || *end > 0xFFFFFFFFu) return false;
      running_ = true;
      target_.resume(Resume::kRange, static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end));
      return true;
    }
    if (a == 't') {  // stop: we are stopped already
      return false;
    }
    return false;
  }
  char k = p[0];
  std::string_view arg = p.substr(1);
  // The signal comes first, then an optional address: "C05;8000" leaves "8000", "C05" leaves
  // nothing.
  if (k == 'C' || k == 'S') {
    auto semi = arg.find(';');
    arg = semi == std::string_view::npos ? std::string_view() : arg.substr(semi + 1);
  }
  if (!arg.empty()) {  // resume at an address
    auto a = parse_hex(arg);
    // The pc is written before running_ is set, so a refused write leaves the session stopped and
    // able to answer with an error.
    if (!a || *a > 0xFFFFFFFFu || !target_.write_register(kPc, static_cast<std::uint32_t>(*a))) return false;
  }
  running_ = true;
  target_.resume(k == 'c' || k == 'C' ? Resume::kContinue : Resume::kStep, 0, 0);
  return true;
}

void Session::packet(const std::string &pk) {
  std::string_view p = pk;
  if (p.empty()) return reply("");
  switch (p[0]) {
    case '?': return reply(stop_reply(last_stop_));
    case 'g': return reply(read_registers());
    case 'G': {
      std::string_view hex = p.substr(1);
      // At least r0 to xPSR (17 words, 136 digits), in whole words.
      if (hex.size() < 17 * 8 || hex.size() % 8 != 0) return reply(kError);
      for (std::size_t n = 0; n * 8 < hex.size() && n < kRegisterCount; ++n) {
        std::string_view w = hex.substr(n * 8, 8);
        // The text read_registers() gives for an absent register, handed back unchanged.
        if (w == "xxxxxxxx") continue;
        auto v = parse_le32_hex(w);
        if (!v) return reply(kError);
        // Words after xPSR are checked for form but not written.
        if (n <= kXpsr && !target_.write_register(static_cast<int>(n), *v)) return reply(kError);
      }
      return reply("OK");
    }
    case 'p': {
      auto n = parse_hex(p.substr(1));
      if (!n || *n >= kRegisterCount) return reply(kError);
      auto v = target_.read_register(static_cast<int>(*n));
      return reply(v ? le32_hex(*v) : "xxxxxxxx");
    }
    case 'P': {
      auto eq = p.find('=');
      if (eq == std::string_view::npos) return reply(kError);
      auto n = parse_hex(p.substr(1, eq - 1));
      auto v = parse_le32_hex(p.substr(eq + 1));
      if (!n || !v || *n >= kRegisterCount) return reply(kError);
      return reply(target_.write_register(static_cast<int>(*n), *v) ? "OK" : kError);
    }
    case 'm': {
      std::uint32_t addr = 0, len = 0;
      if (!parse_addr_len(p.substr(1), &addr, &len)) return reply(kError);
      // Each byte becomes two hex digits in the reply.
      if (len > kPacketSize / 2) return reply(kErrorSize);
      auto bytes = target_.read_memory(addr, len);
      return reply(bytes ? to_hex(*bytes) : kError);
    }
    case 'M': {
      std::uint32_t addr = 0, len = 0;
      std::string_view data;
      if (!parse_addr_len(p.substr(1), &addr, &len, &data)) return reply(kError);
      auto bytes = from_hex(data);
      if (!bytes || bytes->size() != len) return reply(kError);
      return reply(target_.write_memory(addr, *bytes) ? "OK" : kError);
    }
    case 'X': {
      std::uint32_t addr = 0, len = 0;
      std::string_view data;
      // The data is raw bytes here, not hex, so its size is compared with the length directly.
      if (!parse_addr_len(p.substr(1), &addr, &len, &data) || data.size() != len) return reply(kError);
      if (len == 0) return reply("OK");  // gdb's probe for X
      return reply(target_.write_memory(addr, data) ? "OK" : kError);
    }
    case 'Z':
    case 'z': {
      // Needs the form "Z0,ADDR,KIND" with a type from 0 to 4; the empty reply tells the debugger
      // that the type is not supported.
      if (p.size() < 3 || p[2] != ',' || p[1] < '0' || p[1] > '4') return reply("");
      std::uint32_t addr = 0, len = 0;
      std::string_view tail = p.substr(3);
      tail = tail.substr(0, tail.find(';'));  // conditions and commands are gdb's own business
      if (!parse_addr_len(tail, &addr, &len)) return reply(kError);
      const int type = p[1] - '0';
      auto r = p[0] == 'Z' ? target_.insert_point(type, addr, len) : target_.remove_point(type, addr, len);
      if (!r) return reply("");
      return reply(*r ? "OK" : kError);
    }
    case 'c': case 'C': case 's': case 'S':
      // No reply on success: the stop reply is the answer.
      if (!resume_packet(p)) reply(kError);
      return;
    case 'b':
      if (!resume_packet(p)) reply("");
      return;
    // There is one thread, so any choice of thread is accepted.
    case 'H': return reply("OK");
    case 'T': return reply(p == "T1" || p == "Tp1.1" ? "OK" : kError);
    case 'k':
      finished_ = true;
      target_.kill();
      return;
    case 'D':
      // Answered before detach(), while the debugger still waits for it; 'k' above gets no answer.
      reply("OK");
      finished_ = true;
      target_.detach();
      return;
    default: break;
  }
  if (p.starts_with("qSupported")) {
    std::string s = "PacketSize=" + hex8(static_cast<std::uint32_t>(kPacketSize)) +
                    ";qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+";
    // Offered only when the target can go backward, the same condition resume_packet() checks for
    // bc and bs.
    if (target_.reverse()) s += ";ReverseStep+;ReverseContinue+";
    return reply(s);
  }
  if (p == "QStartNoAckMode") {
    reply("OK");
    // This packet's own '+' has gone out in receive() already; from the next input on, neither '+'
    // nor '-' is sent and a '-' is ignored.
    acks_ = false;
    return;
  }
  // 31 is the length of the prefix, which leaves "OFFSET,LENGTH". The document is asked for anew
  // for every piece, so its text must stay the same through a transfer.
  if (p.starts_with("qXfer:features:read:target.xml:")) return reply(xfer("target.xml", p.substr(31), target_.target_xml()));
  if (p.starts_with("qXfer:features:read:")) return reply("E00");
  if (p.starts_with("qXfer:memory-map:read::")) return reply(xfer("", p.substr(23), target_.memory_map_xml()));
  if (p == "qC") return reply("QC1");
  if (p == "qfThreadInfo") return reply("m1");
  if (p == "qsThreadInfo") return reply("l");
  // 1 says the debugger attached to something that was there already, so on quitting it detaches
  // rather than kills.
  if (p == "qAttached") return reply("1");
  if (p.starts_with("qSymbol")) return reply("OK");
  if (p.starts_with("qRcmd,")) return reply(monitor_packet(p.substr(6)));
  if (p == "vCont?") return reply(std::string("vCont;c;C;s;S;r"));
  if (p.starts_with("vCont;")) {
    if (!resume_packet(p)) reply(kError);
    return;
  }
  if (p.starts_with("vKill")) {
    reply("OK");
    finished_ = true;
    target_.kill();
    return;
  }
  reply("");  // anything else: not supported
}

}  // namespace linecam::gdb
