// The debugger's session (tools/lib/gdb/session.*) over a small fake target: what each packet
// gets back, the protocol's answers to malformed, unknown and oversized packets, and the
// asynchronous run control.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tools/lib/gdb/session.h"

namespace gdb = linecam::gdb;

namespace {

// Stands in for the core behind the session: registers and 256 bytes of memory that tests set and
// read directly, plus a log in `calls` of the points set and run-control requests that reached it.
// Its refusals are deliberate, since each gives the session a different error to turn into a
// reply.
class FakeTarget : public gdb::Target {
 public:
  std::array<std::uint32_t, gdb::kRegisterCount> regs{};
  std::string memory = std::string(256, '\0');  // at 0x20000000
  std::vector<std::string> calls;

  std::optional<std::uint32_t> read_register(int n) override {
    // psp is the one register this core lacks. Reads show as `xxxxxxxx` in `p` and `g`, and writes
    // are refused. Other numbers go to `at`, which throws when out of range, so the session has to
    // reject a number like 0x17 (23) itself.
    if (n == gdb::kPsp) return std::nullopt;
    return regs.at(static_cast<std::size_t>(n));
  }
  bool write_register(int n, std::uint32_t v) override {
    if (n == gdb::kPsp) return false;
    regs.at(static_cast<std::size_t>(n)) = v;
    return true;
  }
  std::optional<std::string> read_memory(std::uint32_t addr, std::size_t len) override {
    // The lower bound is tested first because the unsigned subtraction would wrap for addresses
    // below the base. The end may equal the size: address 0x200000ff with length 1 is the last
    // readable byte.
    if (addr < 0x20000000u || addr - 0x20000000u + len > memory.size()) return std::nullopt;
    return memory.substr(addr - 0x20000000u, len);
  }
  bool write_memory(std::uint32_t addr, std::string_view bytes) override {
    if (addr < 0x20000000u || addr - 0x20000000u + bytes.size() > memory.size()) return false;
    memory.replace(addr - 0x20000000u, bytes.size(), bytes);
    return true;
  }
  std::optional<bool> insert_point(int type, std::uint32_t addr, std::uint32_t) override {
    // Logged before the type is judged, so refused points appear too. Addresses are in decimal.
    calls.push_back("Z" + std::to_string(type) + "@" + std::to_string(addr));
    // Three outcomes are possible. An empty optional means the type is not supported and becomes
    // the empty reply, as for `Z2`; true becomes OK.
    return type <= 1 ? std::optional(true) : std::nullopt;
  }
  std::optional<bool> remove_point(int type, std::uint32_t, std::uint32_t) override {
    return type <= 1 ? std::optional(true) : std::nullopt;
  }
  void resume(gdb::Resume how, std::uint32_t start, std::uint32_t end) override {
    // `how` is logged as its enum number and the range in decimal, so expected strings depend on
    // the order of the enumerators in `gdb::Resume`.
    calls.push_back("resume " + std::to_string(static_cast<int>(how)) + " " + std::to_string(start) + "-" +
                    std::to_string(end));
  }
  void interrupt() override { calls.push_back("interrupt"); }
  std::string monitor(const std::string &c) override { return "did " + c + "\n"; }
  void detach() override { calls.push_back("detach"); }
  void kill() override { calls.push_back("kill"); }
  bool reverse() const override { return false; }
  std::string target_xml() const override {  // longer than a reply, and no runs to compress
    std::string doc;
    for (int i = 0; i < 300; ++i) doc += "<reg n=\"" + std::to_string(i) + "\"/>";
    return doc;
  }
  std::string memory_map_xml() const override { return "<memory-map/>"; }
};

// One session joined to its own fake target, with everything it sends collected in `sent`. The
// session's callback captures `this`, so a copied or moved Wire would still write to the old
// object.
struct Wire {
  FakeTarget target;
  std::string sent;
  // Declared last because members are built in order and the session takes the target and writes
  // to `sent`.
  gdb::Session session{target, [this](std::string_view b) { sent += b; }};
  // What one packet brings back: acknowledgement and replies as sent.
  std::string ask(const std::string &payload) {
    sent.clear();
    // `frame_plain` escapes but makes no runs, as a debugger sends: the decoder takes `*` from
    // that side as data.
    session.receive(gdb::frame_plain(payload));
    return sent;
  }
};

// Valid only while acknowledgements are on. After `QStartNoAckMode` the expected answer is the
// bare `frame`.
std::string reply(const std::string &payload) { return "+" + gdb::frame(payload); }

}  // namespace

TEST(GdbSession, Replies) {
  struct Case {
    const char *name;
    std::string packet;
    std::string want;  // the whole answer: + and the framed reply
  };
  // Numbers in packets are hex: `p10` is register 16, `p12` is 18 (psp) and `p17` is 23, one past
  // the last. A read of 0x801 bytes would need 4098 hex digits, over the advertised packet size of
  // 0x1000.
  const std::vector<Case> cases = {
      {"stop reason before any run", "?", reply("T05thread:1;")},
      {"memory", "m20000000,4", reply("00000000")},
      {"memory with no separator", "m20000000", reply("E01")},
      {"memory with a bad number", "m2000zz00,4", reply("E01")},
      {"memory nothing can read", "m0,4", reply("E01")},
      {"memory beyond a reply's size", "m20000000,801", reply("E22")},
      {"register", "p10", reply("00000000")},
      {"register the core does not have", "p12", reply("xxxxxxxx")},
      {"register out of range", "p17", reply("E01")},
      {"register write refused", "P12=01000000", reply("E01")},
      {"register write of a bad value", "P0=123", reply("E01")},
      {"breakpoint", "Z0,1f8,2", reply("OK")},
      {"unsupported point type", "Z2,20000000,4", reply("")},
      {"point type beyond the protocol", "Z9,0,4", reply("")},
      {"file I/O is not served", "vFile:open:2f6574632f706173737764,0,0", reply("")},
      {"an unknown packet", "qWhatever", reply("")},
      {"reverse on a target without it", "bc", reply("")},
      {"binary write of a wrong length", "X20000000,2:a", reply("E01")},
      {"threads", "qfThreadInfo", reply("m1")},
      {"an annex nobody has", "qXfer:features:read:other.xml:0,10", reply("E00")},
  };
  for (const Case &c : cases) {
    // A new session per case, so no stop, register or acknowledgement mode carries over.
    Wire w;
    EXPECT_EQ(w.ask(c.packet), c.want) << c.name;
  }
}

TEST(GdbSession, RegistersAndMemoryGoToTheTarget) {
  Wire w;
  // Register values travel low byte first, so 0x000001f8 appears as `f8010000`, after the 15
  // registers before pc.
  w.target.regs[gdb::kPc] = 0x000001f8;
  const std::string g = w.ask("g");
  // 23 registers of eight digits, psp unavailable.
  EXPECT_EQ(g, reply(std::string(15 * 8, '0') + "f8010000" + std::string(8, '0') + std::string(8, '0') + "xxxxxxxx" +
                     std::string(4 * 8, '0')));
  EXPECT_EQ(w.ask("P0=78563412"), reply("OK"));
  EXPECT_EQ(w.target.regs[0], 0x12345678u);
  // X with the bytes the debugger escapes: } # $ (and * raw).
  w.sent.clear();
  // Already escaped, so it is framed by hand below; `frame_plain` would escape each `}` again. The
  // length 4 counts decoded bytes, though seven follow the colon: `}` then 0x03 gives 0x03 ^ 0x20
  // = 0x23, `#`.
  std::string body = "X20000010,4:}]}\x03}\x04*";
  std::uint8_t sum = 0;
  for (char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum);
  w.session.receive("$" + body + "#" + cs);
  EXPECT_EQ(w.sent, reply("OK"));
  EXPECT_EQ(w.target.memory.substr(0x10, 4), "}#$*");
  EXPECT_EQ(w.ask("m20000010,4"), reply("7d23242a"));
  EXPECT_EQ(w.ask("M20000020,2:abcd"), reply("OK"));
  EXPECT_EQ(w.target.memory.substr(0x20, 2), "\xab\xcd");
}

TEST(GdbSession, TransportAnswers) {
  Wire w;
  // Gives the session a last reply for the nack to repeat. The repeat is the frame alone, without
  // a new `+`.
  w.ask("m20000000,1");
  const std::string last = gdb::frame("00");
  w.sent.clear();
  w.session.receive("-");
  EXPECT_EQ(w.sent, last) << "a nack resends the last reply";
  w.sent.clear();
  w.session.receive("$m20000000,1#00");
  EXPECT_EQ(w.sent, "-") << "a bad checksum is answered with -";
  w.sent.clear();
  w.session.receive("$m2000$?#3f");
  EXPECT_EQ(w.sent, "-+" + gdb::frame("T05thread:1;")) << "a packet cut short, then a whole one";
  w.sent.clear();
  // Acknowledged with `+` despite the error: a `-` would ask the debugger to send the same
  // oversized packet again.
  w.session.receive(gdb::frame_plain("M20000000,1:" + std::string(gdb::kPacketSize, '0')));
  EXPECT_EQ(w.sent, "+" + gdb::frame("E22")) << "an oversized packet";
  // The switch itself is still acknowledged; only later packets go without. It comes last because
  // the checks above need the `+`.
  EXPECT_EQ(w.ask("QStartNoAckMode"), reply("OK"));
  EXPECT_EQ(w.ask("?"), gdb::frame("T05thread:1;")) << "no acknowledgement after no-ack mode";
}

TEST(GdbSession, SupportedFeaturesAndDocuments) {
  Wire w;
  const std::string s = w.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  EXPECT_NE(s.find("PacketSize=1000;"), std::string::npos) << s;
  EXPECT_NE(s.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(s.find("qXfer:memory-map:read+"), std::string::npos);
  EXPECT_EQ(s.find("Reverse"), std::string::npos) << "no reverse on a target without it";
  // The description in pieces: m while more follows, l with the last piece.
  std::string doc;
  for (std::size_t off = 0;;) {
    char req[64];
    std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%zx,400", off);
    w.sent.clear();
    w.session.receive(gdb::frame_plain(req));
    // The limit is well above a packet's size so that no piece is dropped. This decoder does not
    // expand `*` runs, which works only because the fake's document has none.
    gdb::Decoder d(1 << 16);
    std::vector<gdb::Input> in;
    d.feed(w.sent.substr(1), in);
    ASSERT_EQ(in.size(), 1u);
    const std::string &p = in[0].payload;
    ASSERT_FALSE(p.empty());
    doc += p.substr(1);
    // The leading `m` or `l` is not part of the document, so it does not count towards the next
    // offset.
    off += p.size() - 1;
    if (p[0] == 'l') break;
    ASSERT_EQ(p[0], 'm');
    // The document has 4090 characters, so an offset this large means the `l` was missed.
    ASSERT_LT(off, 10000u);
  }
  EXPECT_EQ(doc, w.target.target_xml());
}

TEST(GdbSession, RunControlIsAnsweredAtTheStop) {
  Wire w;
  EXPECT_EQ(w.ask("vCont;r1f8,200:1;c"), "+") << "no reply while the target runs";
  // The range 1f8,200 in decimal; the trailing `c`, for other threads, causes no second resume.
  EXPECT_EQ(w.target.calls.back(), "resume 2 504-512");
  EXPECT_TRUE(w.session.running());
  EXPECT_EQ(w.ask("g"), "+") << "packets other than the interrupt wait for the stop";
  w.sent.clear();
  // A bare byte outside any packet, so it gets no acknowledgement. It only asks the target to
  // stop; the session counts as running until `stopped` is called.
  w.session.receive("\x03");
  EXPECT_EQ(w.target.calls.back(), "interrupt");
  gdb::Stop s;
  s.kind = gdb::Stop::Kind::kWatch;
  s.access = gdb::Stop::Access::kRead;
  s.address = 0x40038004;
  s.message = "hi\n";
  w.session.stopped(s);
  // The message goes out first as a console packet, because the stop reply ends the debugger's
  // wait. The later `?` repeats the stop reason without the message.
  EXPECT_EQ(w.sent, gdb::frame("O68690a") + gdb::frame("T05rwatch:40038004;thread:1;"));
  EXPECT_FALSE(w.session.running());
  EXPECT_EQ(w.ask("?"), reply("T05rwatch:40038004;thread:1;"));
  // A monitor command's output comes as console packets before its OK.
  EXPECT_EQ(w.ask("qRcmd," + gdb::to_hex("time")), "+" + gdb::frame("O" + gdb::to_hex("did time\n")) + gdb::frame("OK"));
  EXPECT_EQ(w.ask("c20000004"), "+");
  EXPECT_EQ(w.target.regs[gdb::kPc], 0x20000004u) << "c ADDR resumes there";
  // Ends the run begun by `c`, so that the detach is answered.
  w.session.stopped(gdb::Stop{});
  EXPECT_EQ(w.ask("D"), reply("OK"));
  EXPECT_EQ(w.target.calls.back(), "detach");
  EXPECT_TRUE(w.session.finished());
}
