// Reset, the vector table and the fault handlers: in the built ARM image (read from its ELF
// file) and on the simulated board, which binds the handlers through the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "platform/vectors.h"

extern "C" {
void Reset_Handler(void);
void IntDefaultHandler(void);
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
}

namespace {

// System words of the table and the handler each one must hold (0 where reserved).
const std::map<int, const char *> kSystemWords = {
    {1, "Reset_Handler"},      {2, "NMI_Handler"},      {3, "HardFault_Handler"}, {4, "MemManage_Handler"},
    {5, "BusFault_Handler"},   {6, "UsageFault_Handler"}, {7, nullptr},          {8, nullptr},
    {9, nullptr},              {10, nullptr},           {11, "SVC_Handler"},      {12, "DebugMon_Handler"},
    {13, nullptr},             {14, "PendSV_Handler"},  {15, "SysTick_Handler"},
};
const std::map<int, const char *> kApplicationWords = {
    {18, "GPIOPortC_Handler"}, {35, "Timer0A_Handler"}, {36, "Timer0B_Handler"}};
const char *const kLoopingHandlers[] = {"NMI_Handler",      "HardFault_Handler", "MemManage_Handler",
                                        "BusFault_Handler", "UsageFault_Handler", "SVC_Handler",
                                        "DebugMon_Handler", "PendSV_Handler",    "SysTick_Handler",
                                        "IntDefaultHandler"};

// ---- the ARM image ----

// Just enough of a little-endian ELF32 reader: symbols, and bytes at run addresses of the
// sections that occupy memory.
class Elf32 {
 public:
  struct Symbol {
    std::uint32_t value, size;
  };

  explicit Elf32(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(f), {});
    if (bytes_.size() < 52 || std::memcmp(bytes_.data(), "\x7f" "ELF\x01\x01", 6) != 0) return;
    entry_ = u32(24);
    std::uint32_t shoff = u32(32);
    std::uint16_t shentsize = u16(46), shnum = u16(48);
    for (std::uint16_t i = 0; i < shnum; ++i) sections_.push_back(shoff + i * shentsize);
    for (std::uint32_t sh : sections_) {
      if (u32(sh + 4) == 2) {  // SHT_SYMTAB
        std::uint32_t off = u32(sh + 16), size = u32(sh + 20), strtab = u32(sections_.at(u32(sh + 24)) + 16);
        for (std::uint32_t s = off; s + 16 <= off + size; s += 16) {
          std::string name(reinterpret_cast<const char *>(&bytes_.at(strtab + u32(s))));
          if (!name.empty() && !symbols_.count(name)) symbols_[name] = {u32(s + 4), u32(s + 8)};
        }
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  std::uint32_t entry() const { return entry_; }
  std::optional<Symbol> symbol(const std::string &name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t address(const std::string &name) const { return symbol(name).value_or(Symbol{~0u, 0}).value; }
  // A word or halfword of the loaded image at a run address (in a PROGBITS section).
  std::optional<std::uint32_t> word(std::uint32_t addr, unsigned size = 4) const {
    for (std::uint32_t sh : sections_) {
      std::uint32_t type = u32(sh + 4), base = u32(sh + 12), off = u32(sh + 16), len = u32(sh + 20);
      if (type == 1 && base != 0xFFFFFFFF && addr >= base && addr + size <= base + len && (u32(sh + 8) & 2)) {
        return size == 4 ? u32(off + addr - base) : u16(off + addr - base);
      }
    }
    return std::nullopt;
  }

 private:
  std::uint32_t u32(std::uint32_t at) const {
    return static_cast<std::uint32_t>(bytes_.at(at)) | bytes_.at(at + 1) << 8 | bytes_.at(at + 2) << 16 |
           static_cast<std::uint32_t>(bytes_.at(at + 3)) << 24;
  }
  std::uint16_t u16(std::uint32_t at) const { return static_cast<std::uint16_t>(bytes_.at(at) | bytes_.at(at + 1) << 8); }

  std::vector<unsigned char> bytes_;
  std::vector<std::uint32_t> sections_;
  std::map<std::string, Symbol> symbols_;
  std::uint32_t entry_ = 0;
  bool ok_ = false;
};

std::string target_elf() {
  if (const char *env = std::getenv("LINECAM_TARGET_ELF")) return env;
#if defined(LINECAM_TARGET_ELF_PATH)
  return LINECAM_TARGET_ELF_PATH;
#else
  return "build/target/linecam.elf";
#endif
}

class ArmImage : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = target_elf();
    if (!std::ifstream(path_).good()) GTEST_SKIP() << "no ARM image at " << path_ << " (build it with `make target`)";
    elf_ = std::make_unique<Elf32>(path_);
    ASSERT_TRUE(elf_->ok()) << path_ << " is not a 32-bit little-endian ELF file";
  }
  std::uint32_t vector(int word) const {
    auto v = elf_->word(elf_->address("__Vectors") + 4u * static_cast<std::uint32_t>(word));
    EXPECT_TRUE(v) << "vector word " << word << " is not in the image";
    return v.value_or(0xDEADBEEF);
  }
  std::uint32_t thumb(const char *name) const {
    auto s = elf_->symbol(name);
    EXPECT_TRUE(s) << name << " missing from the image";
    return s ? s->value | 1u : 0;
  }
  std::string path_;
  std::unique_ptr<Elf32> elf_;
};

TEST_F(ArmImage, VectorTableAtAddressZeroBindsEveryEntry) {
  EXPECT_EQ(elf_->address("__Vectors"), 0u);
  EXPECT_EQ(elf_->symbol("__Vectors")->size, 64u * 4u);
  auto stack = elf_->symbol("StackMem");
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->size, 1024u);
  EXPECT_EQ(vector(0), stack->value + stack->size) << "word 0: top of StackMem";
  EXPECT_EQ(elf_->entry() | 1u, thumb("Reset_Handler"));

  for (const auto &[word, name] : kSystemWords) {
    EXPECT_EQ(vector(word), name == nullptr ? 0u : thumb(name)) << "word " << word;
  }
  const std::uint32_t deflt = thumb("IntDefaultHandler");
  for (int word = 16; word < 64; ++word) {
    auto app = kApplicationWords.find(word);
    if (app != kApplicationWords.end()) {
      EXPECT_EQ(vector(word), thumb(app->second)) << app->second;
      EXPECT_NE(vector(word), deflt) << app->second << " is not defined by the application";
    } else {
      EXPECT_EQ(vector(word), deflt) << "interrupt " << word - 16;
    }
  }
}

// The ten handlers that never return: each its own single branch to itself ("b ." in Thumb,
// 0xE7FE), the nine system ones at addresses of their own.
TEST_F(ArmImage, FaultAndDefaultHandlersEachLoopOnOneBranch) {
  std::vector<std::uint32_t> seen;
  for (const char *name : kLoopingHandlers) {
    std::uint32_t at = thumb(name) & ~1u;
    EXPECT_EQ(elf_->word(at, 2).value_or(0), 0xE7FEu) << name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), at), 0) << name << " shares its body";
    seen.push_back(at);
  }
}

// StackMem follows the initialised data and the frame buffer, and lies inside the 8 KB SRAM;
// the zero area the start-up clears covers the frame buffer and the stack.
TEST_F(ArmImage, StackLiesAfterDataAndFrameBufferInTheZeroArea) {
  auto stack = elf_->symbol("StackMem");
  auto adc = elf_->symbol("ADCbuffer");
  ASSERT_TRUE(stack && adc);
  EXPECT_EQ(adc->size, 256u);
  EXPECT_GE(stack->value, adc->value + adc->size);
  EXPECT_GE(stack->value, elf_->address("__data_end__"));
  EXPECT_EQ(stack->value % 8, 0u) << "the stack top must be 8-byte aligned";
  EXPECT_LE(stack->value + stack->size, 0x20000000u + 8192u);
  EXPECT_LE(elf_->address("__bss_start__"), adc->value);
  EXPECT_GE(elf_->address("__bss_end__"), stack->value + stack->size);
  EXPECT_GE(elf_->address("__data_load__"), 0x100u) << "the data image lies in flash after the table";
}

// ---- the simulated board: the same table binds the handlers ----

TEST(HostVectors, TableBindsTheApplicationHandlersAndDefaults) {
  auto entry = [](int word) { return __Vectors.entries[word - 1]; };
  EXPECT_EQ(entry(1), &Reset_Handler);
  EXPECT_EQ(entry(3), &HardFault_Handler);
  EXPECT_EQ(entry(18), &GPIOPortC_Handler);
  EXPECT_EQ(entry(35), &Timer0A_Handler);
  EXPECT_EQ(entry(36), &Timer0B_Handler);
  for (int word : {7, 8, 9, 10, 13}) EXPECT_EQ(entry(word), nullptr) << word;
  for (int word = 16; word < 64; ++word) {
    if (word == 18 || word == 35 || word == 36) {
      EXPECT_NE(entry(word), &IntDefaultHandler) << word;
    } else {
      EXPECT_EQ(entry(word), &IntDefaultHandler) << word;
    }
  }
}

// A fault stops the device for good: the processor loops in HardFault_Handler (a bus fault
// escalates, as the fault handlers are never enabled), the timers run on but no handler
// runs any more, so the readouts stop.
TEST(HostVectors, FaultStopsTheDeviceInHardFault) {
  sim::Board b;
  fwtest::StartPulses pulses(b);
  b.start([] {
    fwtest::camera_core();
    while (Ready < 1) {
    }
    (void)static_cast<std::uint32_t>(HWREG(0x4000D018));  // UART1's flags: UART1 is not clocked
  });
  b.run_for(100 * sim::kMillisecond);
  ASSERT_TRUE(b.stop().stopped);
  EXPECT_EQ(b.stop().handler, "HardFault_Handler");
  EXPECT_NE(b.stop().reason.find("bus fault"), std::string::npos) << b.stop().reason;
  std::size_t readouts = pulses.count();
  EXPECT_GE(readouts, 2u);
  b.run_for(sim::kSecond);
  EXPECT_EQ(pulses.count(), readouts);
  EXPECT_GT(b.timer(0).timeouts(0), 50u) << "the timer runs on";
  EXPECT_FALSE(b.violations().empty()) << "the fault is reported";
}

// An interrupt the application does not serve ends in IntDefaultHandler.
TEST(HostVectors, UnservedInterruptStopsInTheDefaultHandler) {
  sim::Board b;
  b.start([] {
    NVIC_EN0_R = 1u << 5;         // UART0
    HWREG(0xE000E200) = 1u << 5;  // pend it
  });
  b.run_for(sim::kMillisecond);
  ASSERT_TRUE(b.stop().stopped);
  EXPECT_EQ(b.stop().handler, "IntDefaultHandler");
  EXPECT_NE(b.stop().reason.find("interrupt 5"), std::string::npos) << b.stop().reason;
}

// At the entry of main (here: of the test entry, after the same start-up) every variable has
// its initial value again, also after a reset that interrupted a running camera.
TEST(HostVectors, ResetRestoresTheInitialVariables) {
  sim::Board b;
  sim::LineSensor::Raw raw;
  raw.fill(700);
  b.sensor().set_raw(raw);
  std::vector<std::string> seen;
  auto check = [&] {
    std::string bad;
    if (Ready.peek() != -1) bad += " Ready";
    if (InitialWait.peek() != 100) bad += " InitialWait";
    if (SleepWait.peek() != 3000) bad += " SleepWait";
    for (int i = 0; i < 6; ++i) {
      if (ExposureString[i] != 0) bad += " ExposureString";
    }
    for (int i = 0; i < PIXELS; ++i) {
      if (ADCbuffer[i].peek() != 0) {
        bad += " ADCbuffer";
        break;
      }
    }
    seen.push_back(bad);
  };
  b.start([&] {
    check();
    fwtest::camera_core();
    SleepWait = 17;
    InitialWait = 3;
  });
  b.run_for(50 * sim::kMillisecond);
  ASSERT_EQ(ADCbuffer[5].peek(), 700) << "fixture: the camera did not run";
  b.reset();
  b.run_for(sim::kMillisecond);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "");
  EXPECT_EQ(seen[1], "") << "after the reset";
  EXPECT_NO_VIOLATIONS(b);
}

}  // namespace
