// Header fields that would drive memory or time: the image loader's program and section header
// tables (a count times an entry size, checked against the file before anything is read), a
// symbol table read once, segments that must fit the flash; the Cortex-M3 core fetching the
// flash's last halfword; a PNG's declared size, checked before its pixels are allocated.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "sim/cpu/armv7m/elf_image.h"
#include "tests/elf_builder.h"
#include "tests/temp_dir.h"
#include "tools/lib/cli.h"
#include "tools/linecam-sim/scenario.h"

namespace {

using linecam::test::make_elf;
using linecam::test::patch16;

std::vector<char> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// A vector table (stack pointer, reset at `reset`) and code at 0x100.
std::string small_image(std::uint32_t reset = 0x101) {
  std::string vectors(8, '\0');
  const std::uint32_t words[2] = {0x20001000u, reset};
  std::memcpy(vectors.data(), words, 8);
  return make_elf({{0, vectors}, {0x100, std::string("\xfe\xe7", 2)}}, {{"spin", 0x100, 2, true}});
}

TEST(ElfHeaders, AWellFormedImageLoads) {
  const sim::ElfImage img = sim::ElfImage::parse(bytes(small_image()), "t.elf");
  ASSERT_EQ(img.segments().size(), 2u);
  EXPECT_EQ(img.function_at(0x100), "spin");
  EXPECT_NO_THROW(sim::ArmCore::check_fits(img));
}

// Each header field an attacker sets: refused at once with a reason, not looped over.
TEST(ElfHeaders, CountsAndSizesAreCheckedAgainstTheFile) {
  const struct {
    const char *name;
    std::size_t field;
    std::uint16_t value;
    const char *reason;
  } cases[] = {
      {"program header entries of 0 bytes", linecam::test::kElfPhentsize, 0, "program header entries of 0 bytes"},
      {"65535 program headers", linecam::test::kElfPhnum, 65535, "65535 program header entries beyond the end"},
      {"section header entries of 0 bytes", linecam::test::kElfShentsize, 0, "section header entries of 0 bytes"},
      {"65535 section headers", linecam::test::kElfShnum, 65535, "65535 section header entries beyond the end"},
  };
  for (const auto &c : cases) {
    std::string f = small_image();
    patch16(f, c.field, c.value);
    if (c.field == linecam::test::kElfPhentsize) patch16(f, linecam::test::kElfPhnum, 65535);
    if (c.field == linecam::test::kElfShentsize) patch16(f, linecam::test::kElfShnum, 65535);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      sim::ElfImage::parse(bytes(f), "t.elf");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.name;
  }
}

// Many section headers, all a symbol table over the same symbols: read once (read for each,
// this takes many seconds; once, milliseconds).
TEST(ElfHeaders, ASecondSymbolTableIsNotReadAgain) {
  std::vector<linecam::test::ElfSymbolSpec> syms;
  for (int i = 0; i < 2000; ++i) syms.push_back({"f" + std::to_string(i), 0x100u + 2u * static_cast<unsigned>(i), 2, true});
  std::string f = make_elf({{0, std::string(8, '\0')}}, syms);
  // 30000 more section headers, each a copy of the symbol table's, appended to the table.
  const std::uint32_t shoff = static_cast<unsigned char>(f[32]) | static_cast<unsigned char>(f[33]) << 8 |
                              static_cast<unsigned char>(f[34]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(f[35])) << 24;
  const std::string symtab_header = f.substr(shoff + 40, 40);
  for (int i = 0; i < 30000; ++i) f += symtab_header;
  patch16(f, linecam::test::kElfShnum, 30003);
  const auto t0 = std::chrono::steady_clock::now();
  const sim::ElfImage img = sim::ElfImage::parse(bytes(f), "t.elf");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(img.function_at(0x100 + 2 * 1999), "f1999");
}

// Program headers that all load the same bytes of the file: bounded in all (16 MiB), not
// copied without end.
TEST(ElfHeaders, SegmentsSharingTheFileAreBoundedInAll) {
  auto image_with = [](int headers) {
    std::string f = make_elf({{0, std::string(1u << 20, '\x55')}});
    const std::string ph = f.substr(52, 32);
    const std::size_t phoff = f.size();  // the copies go after everything else
    for (int i = 0; i < headers; ++i) f += ph;
    for (int i = 0; i < 4; ++i) f[28 + static_cast<std::size_t>(i)] = static_cast<char>((phoff >> (8 * i)) & 0xFF);
    patch16(f, linecam::test::kElfPhnum, static_cast<std::uint16_t>(headers));
    return bytes(f);
  };
  EXPECT_EQ(sim::ElfImage::parse(image_with(10), "t.elf").segments().size(), 10u);
  try {
    sim::ElfImage::parse(image_with(20), "t.elf");
    ADD_FAILURE() << "20 MiB of segments accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("loadable segments of more than 16777216 bytes in all"), std::string::npos)
        << e.what();
  }
}

TEST(ElfHeaders, ASegmentPastTheFlashIsRefusedBeforeABoardIsBuilt) {
  const std::string f = make_elf({{0, std::string(8, '\0')}, {0xFFF0, std::string(32, '\0')}});
  const sim::ElfImage img = sim::ElfImage::parse(bytes(f), "t.elf");
  try {
    sim::ArmCore::check_fits(img);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("a segment at 0xfff0 of 32 bytes does not fit the 64 KB flash"), std::string::npos)
        << e.what();
  }
}

// The flash's last halfword holds a 16-bit instruction like any other; only the one after it
// is outside the flash.
TEST(ArmFetch, TheLastHalfwordOfTheFlashExecutes) {
  std::string vectors(16, '\xff');
  const std::uint32_t words[2] = {0x20001000u, 0xFFFFu};  // reset at 0xFFFE, Thumb
  std::memcpy(vectors.data(), words, 8);
  const std::string f = make_elf({{0, vectors}, {0xFFFE, std::string("\x01\x20", 2)}});  // movs r0, #1
  auto img = std::make_shared<const sim::ElfImage>(sim::ElfImage::parse(bytes(f), "t.elf"));
  sim::Board b(sim::BoardConfig{sim::CoreKind::kArm, "", img});
  b.power_on();
  b.run_for(sim::kMillisecond);
  auto &core = static_cast<sim::ArmCore &>(b.core());
  ASSERT_TRUE(b.stop().stopped);
  EXPECT_EQ(core.reg(0), 1u) << "the instruction at 0xfffe did not run";
  ASSERT_FALSE(b.violations().empty());
  EXPECT_NE(b.violations().all()[0].what.find("instruction fetch at 0x10000, where nothing is mapped"), std::string::npos)
      << b.violations().summary();
}

// ---- allocation failure ----

// An allocation that fails while the options and their files are read (a header asking for
// gigabytes) is a usage error with a message, not an abort.
TEST(CliLayer, AnAllocationFailureWhileParsingIsAUsageError) {
  linecam::cli::Cli c("linecam-test", "a test");
  int n = 0;
  c.option("--n", n, [](const std::string &) -> int { throw std::bad_alloc(); }, "a number");
  std::ostringstream out, err;
  const auto status = c.parse(std::vector<std::string>{"--n", "1"}, out, err);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(err.str().starts_with("linecam-test: out of memory while reading the options and inputs")) << err.str();
}

// ---- PNG ----

std::uint32_t crc32(const std::string &bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string &type, const std::string &data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG file of a few dozen bytes whose header declares `w` x `h` 8-bit grey pixels.
std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
         chunk("IEND", "");
}

// A 60000 x 60000 PNG would take 3.6 GB of pixels; 70000 x 70000 wraps the size at 32 bits.
// Both are refused from their header, with the cap, before anything is allocated.
TEST(PngHeaders, DimensionsAreCheckedBeforeThePixelsAreAllocated) {
  linecam::test::TempDir d;
  for (const auto &[w, h] : {std::pair{60000u, 60000u}, std::pair{70000u, 70000u}, std::pair{6145u, 16u}}) {
    const std::string path = d.write("big.png", png_declaring(w, h));
    try {
      linecam::read_panel_image(path);
      ADD_FAILURE() << w << " x " << h << ": accepted";
    } catch (const linecam::UsageError &e) {
      const std::string want = "a PNG of " + std::to_string(w) + " x " + std::to_string(h) +
                               " pixels, larger than the panel's 6144 x 1024 at scale 64";
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  }
}

}  // namespace
