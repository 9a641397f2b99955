// The remote protocol's packet layer (tools/lib/gdb/rsp.*): what the debugger sends decoded,
// what this side sends read back the way gdb's own reader does.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tools/lib/gdb/rsp.h"

namespace gdb = linecam::gdb;
using Kind = gdb::Input::Kind;

namespace {

std::vector<gdb::Input> decode(std::string_view bytes, std::size_t limit = gdb::kPacketSize) {
  gdb::Decoder d(limit);
  std::vector<gdb::Input> out;
  d.feed(bytes, out);
  return out;
}

// `$body#cc` with body as given, unescaped and unchecked: what a peer puts on the wire.
std::string raw_packet(std::string_view body) {
  std::uint8_t s = 0;
  for (char c : body) s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(c));
  char d[3];
  std::snprintf(d, sizeof d, "%02x", s);
  return "$" + std::string(body) + "#" + d;
}

// gdb's reading of a reply (remote.c, read_frame): checksum over the bytes as sent, `}` escapes,
// `*` repeats the byte before it (count char - 29 more times). Fails the test on a bad frame.
std::string read_reply(const std::string &f) {
  EXPECT_GE(f.size(), 4u);
  EXPECT_EQ(f.front(), '$');
  std::size_t hash = f.rfind('#');
  EXPECT_EQ(hash, f.size() - 3);
  std::uint8_t sum = 0;
  std::string out;
  for (std::size_t i = 1; i < hash; ++i) {
    char c = f[i];
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    EXPECT_NE(c, '$') << "raw $ inside a reply";
    EXPECT_NE(c, '#') << "raw # inside a reply";
    if (c == '}') {
      char e = f[++i];
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(e));
      out += static_cast<char>(e ^ 0x20);
    } else if (c == '*') {
      char n = f[++i];
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(n));
      EXPECT_FALSE(out.empty());
      EXPECT_NE(n, '#');
      EXPECT_NE(n, '$');
      EXPECT_NE(n, '}');
      int repeat = n - 29;
      EXPECT_GE(repeat, 3);
      EXPECT_LE(repeat, 97);
      out.append(static_cast<std::size_t>(repeat), out.back());
    } else {
      out += c;
    }
  }
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", sum);
  EXPECT_EQ(f.substr(hash + 1), digits);
  return out;
}

}  // namespace

TEST(GdbRsp, ChecksumsOfKnownPackets) {
  // Checksums worked out by hand: "OK" is 0x4f + 0x4b = 0x9a; "" is 0.
  EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
  EXPECT_EQ(gdb::frame(""), "$#00");
  EXPECT_EQ(gdb::frame("S05"), "$S05#b8");
  auto in = decode("$g#67$m0,4#fd");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], (gdb::Input{Kind::kPacket, "g"}));
  EXPECT_EQ(in[1], (gdb::Input{Kind::kPacket, "m0,4"}));
}

TEST(GdbRsp, DecodesWhatComesBetweenPackets) {
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<gdb::Input> want;
  };
  const std::vector<Case> cases = {
      {"acks and the interrupt", "+-\x03", {{Kind::kAck, {}}, {Kind::kNack, {}}, {Kind::kInterrupt, {}}}},
      {"line noise is ignored", "xyz\r\n+", {{Kind::kAck, {}}}},
      {"bad checksum", "$g#68", {{Kind::kBadChecksum, {}}}},
      {"checksum not hex", "$g#6z", {{Kind::kBadChecksum, {}}}},
      {"upper-case checksum digits", "$m0,4#FD", {{Kind::kPacket, "m0,4"}}},
      {"a packet cut short by the next", "$m0,4$g#67", {{Kind::kTruncated, {}}, {Kind::kPacket, "g"}}},
      {"0x03 inside a packet is data", raw_packet("X0,1:\x03"), {{Kind::kPacket, "X0,1:\x03"}}},
      {"+ and - inside a packet are data", raw_packet("M0,1:+-"), {{Kind::kPacket, "M0,1:+-"}}},
      {"* from the debugger is data, not a run", raw_packet("X0,2:a*"), {{Kind::kPacket, "X0,2:a*"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(decode(c.bytes), c.want) << c.name;
  }
}

TEST(GdbRsp, EscapesInBinaryWrites) {
  // X with the three bytes the debugger must escape: } # $ (0x7d 0x23 0x24), sent as
  // }] }\x03 }\x04, and a 0x2a that it sends raw.
  const std::string body = "X20000000,4:}]}\x03}\x04*";
  auto in = decode(raw_packet(body));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].kind, Kind::kPacket);
  EXPECT_EQ(in[0].payload, std::string("X20000000,4:\x7d\x23\x24\x2a"));

  // Every byte value through frame_plain and back: what this side escapes, the decoder undoes.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto back = decode(gdb::frame_plain("X0,100:" + all));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, "X0,100:" + all);
}

TEST(GdbRsp, RepliesReadBackAsGdbReadsThem) {
  struct Case {
    const char *name;
    std::string payload;
    std::size_t max_size;  // the framed reply's size at most
  };
  const std::vector<Case> cases = {
      {"no runs", "0123456789abcdef", 20},
      {"a run of four", "aaaa", 8},
      {"runs of 6 and 7 more (the counts that would be # and $)", std::string(7, '0') + "x" + std::string(8, '1'), 20},
      {"a run longer than one count holds", std::string(300, '0'), 20},
      {"every run length to 120",
       [] {
         std::string s;
         for (int n = 1; n <= 120; ++n) s += std::string(static_cast<std::size_t>(n), n % 2 ? 'x' : 'y');
         return s;
       }(),
       1000},
      {"the characters that need escapes, in runs too", "#$}*####$$$$}}}}****", 60},
      {"registers of zeros, as g replies mostly are", std::string(16 * 8, '0') + "00000001" + std::string(56, '0'), 40},
  };
  for (const Case &c : cases) {
    std::string f = gdb::frame(c.payload);
    EXPECT_EQ(read_reply(f), c.payload) << c.name;
    EXPECT_LE(f.size(), c.max_size) << c.name << ": " << f;
  }
}

TEST(GdbRsp, RandomPayloadsRoundTrip) {
  std::mt19937 rng(26);
  for (int i = 0; i < 2000; ++i) {
    std::string p(rng() % 200, '\0');
    const int alphabet = 1 + static_cast<int>(rng() % 6);  // few symbols: long runs
    for (char &c : p) c = "0#}*$a"[rng() % static_cast<unsigned>(alphabet)];
    ASSERT_EQ(read_reply(gdb::frame(p)), p) << p;
    auto in = decode(gdb::frame_plain(p));
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].payload, p);
  }
}

TEST(GdbRsp, PacketsAreBounded) {
  const std::size_t limit = 64;
  // At the limit: delivered. One byte more (raw, as sent): read to its end and dropped.
  EXPECT_EQ(decode(gdb::frame_plain(std::string(limit, 'a')), limit).at(0).kind, Kind::kPacket);
  auto over = decode(gdb::frame_plain(std::string(limit + 1, 'a')) + "$g#67", limit);
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0], (gdb::Input{Kind::kOversized, {}}));
  EXPECT_EQ(over[1], (gdb::Input{Kind::kPacket, "g"}));
  // Escapes count as sent: 33 escaped bytes are 66 raw.
  EXPECT_EQ(decode(gdb::frame_plain(std::string(33, '#')), limit).at(0).kind, Kind::kOversized);
  // A flood without an end holds nothing beyond the limit and delivers nothing.
  gdb::Decoder d(limit);
  std::vector<gdb::Input> out;
  d.feed("$", out);
  for (int i = 0; i < 10000; ++i) d.feed(std::string(1000, 'z'), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.in_packet());
  d.feed("#00$g#67", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].kind, Kind::kPacket);
  EXPECT_EQ(out[1].payload, "g");
}

TEST(GdbRsp, PacketsSpanReads) {
  const std::string wire = "+" + raw_packet("qSupported:multiprocess+;xmlRegisters=arm") + "\x03";
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    gdb::Decoder d;
    std::vector<gdb::Input> out;
    d.feed(std::string_view(wire).substr(0, cut), out);
    d.feed(std::string_view(wire).substr(cut), out);
    ASSERT_EQ(out.size(), 3u) << cut;
    EXPECT_EQ(out[1].kind, Kind::kPacket);
    EXPECT_EQ(out[1].payload, "qSupported:multiprocess+;xmlRegisters=arm");
    EXPECT_EQ(out[2].kind, Kind::kInterrupt);
  }
}

TEST(GdbRsp, HexHelpers) {
  EXPECT_EQ(gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(gdb::from_hex("007fFF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(gdb::from_hex("0"), std::nullopt);
  EXPECT_EQ(gdb::from_hex("0g"), std::nullopt);
  EXPECT_EQ(gdb::parse_hex("20000000"), 0x20000000u);
  EXPECT_EQ(gdb::parse_hex(""), std::nullopt);
  EXPECT_EQ(gdb::parse_hex("12345678123456789"), std::nullopt);
  EXPECT_EQ(gdb::parse_hex("-1"), std::nullopt);
  EXPECT_EQ(gdb::le32_hex(0x20000520u), "20050020");
  EXPECT_EQ(gdb::parse_le32_hex("20050020"), 0x20000520u);
  EXPECT_EQ(gdb::parse_le32_hex("2005002"), std::nullopt);
  EXPECT_EQ(gdb::console_output("hi\n"), "O68690a");
}
