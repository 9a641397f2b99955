// The serial console on the simulated board: start-up, CR before LF, input, the formatter.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/sysctl.h"
#include "sim/board/board.h"
#include "utils/uartstdio.h"

namespace {

constexpr std::uint32_t kFr = 0x4000C018;
constexpr std::uint32_t kBusy = 1u << 3;
constexpr sim::Time kChar115207 = 86800 * sim::kNanosecond;  // 10 x 16 x (27 + 8/64) x 20 ns

// BUSY stays set until the last stop bit has gone, so after this the record of sent bytes is
// complete for everything printed so far.
void WaitSent() {
  while (HWREG(kFr) & kBusy) {
  }
}

// The flag is read afresh before each step because the firmware changes it. Running into the limit
// returns quietly, so tests assert the flag afterwards.
void RunUntilSet(sim::Board &b, const bool &flag, sim::Time limit = 2 * sim::kSecond) {
  for (sim::Time t = 0; t < limit && !flag; t += 10 * sim::kMillisecond) b.run_for(10 * sim::kMillisecond);
}

std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST(UartStdio, BannerFromReset) {
  sim::Board b;
  bool done = false;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    UARTStdioInit(0);
    // The port's clock has to be on before its AFSEL register is touched. The other tests leave
    // out both pin writes and still expect their bytes, so those do not depend on them.
    HWREG(0x400FE108) |= 0x1;   // RCGC2: port A
    HWREG(0x40004420) |= 0x3;   // GPIO_PORTA_AFSEL: PA0/PA1 to UART0
    UARTprintf("\n\nBrexovantur Test Program");
    WaitSent();
    done = true;
  });
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  const sim::Uart &u = b.uart(0);
  // Each of the two line feeds gains a carriage return in front.
  EXPECT_EQ(u.sent_text(), "\r\n\r\nBrexovantur Test Program");
  EXPECT_EQ(u.ibrd(), 27u);
  EXPECT_EQ(u.fbrd(), 8u);
  EXPECT_EQ(u.lcrh(), 0x70u);
  const auto &sent = u.sent();
  // Even spacing shows that formatting keeps up with the line: the transmitter does not run dry
  // between characters.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].at - sent[i - 1].at, kChar115207) << i;
  EXPECT_NEAR(10.0 * sim::kSecond / static_cast<double>(kChar115207), 115207.0, 1.0);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

struct FormatCase {
  const char *name;
  std::function<void()> call;
  std::string expected;
};

TEST(UartStdio, Formatter) {
  // Width counts the sign: "%025d" of the minimum is "-", 14 zeros and 10 digits. A fill of
  // exactly 15 is dropped, so "%16d" of 1 prints "1", while 12 needs 14 blanks and gets them.
  // Strings are padded on the right, with blanks even for "%05s". An unknown directive prints
  // ERROR and takes no argument, so in "%q%d" the 7 still reaches %d; the text after the bad
  // character is printed as it stands, as in "ERROR5d".
  const std::vector<FormatCase> cases = {
      {"%5d 42", [] { UARTprintf("%5d", 42); }, "   42"},
      {"%05d 42", [] { UARTprintf("%05d", 42); }, "00042"},
      {"%5d -42", [] { UARTprintf("%5d", -42); }, "  -42"},
      {"%05d -42", [] { UARTprintf("%05d", -42); }, "-0042"},
      {"%2d 5", [] { UARTprintf("%2d", 5); }, " 5"},
      {"%1d 5", [] { UARTprintf("%1d", 5); }, "5"},
      {"%2d 123", [] { UARTprintf("%2d", 123); }, "123"},
      {"%15d 1", [] { UARTprintf("%15d", 1); }, Blanks(14) + "1"},
      {"%16d 1", [] { UARTprintf("%16d", 1); }, "1"},
      {"%16d 12", [] { UARTprintf("%16d", 12); }, Blanks(14) + "12"},
      {"%d 0", [] { UARTprintf("%d", 0); }, "0"},
      {"%d min", [] { UARTprintf("%d", static_cast<int>(0x80000000u)); }, "-2147483648"},
      {"%u max", [] { UARTprintf("%u", 4294967295u); }, "4294967295"},
      {"%x max", [] { UARTprintf("%x", 4294967295u); }, "ffffffff"},
      {"%X 255", [] { UARTprintf("%X", 255); }, "ff"},
      {"%p", [] { UARTprintf("%p", 0x20000000u); }, "20000000"},
      {"%08x", [] { UARTprintf("%08x", 48879); }, "0000beef"},
      {"%x 0", [] { UARTprintf("%x", 0); }, "0"},
      {"%u 1000000000", [] { UARTprintf("%u", 1000000000u); }, "1000000000"},
      {"%c 0x141", [] { UARTprintf("%c", 0x141); }, "A"},
      {"%5c", [] { UARTprintf("%5c", 'A'); }, "A"},
      {"%c LF", [] { UARTprintf("%c", 10); }, "\r\n"},
      {"%c NUL", [] { UARTprintf("<%c>", 0); }, std::string("<\0>", 3)},
      {"%5s ab", [] { UARTprintf("%5s", "ab"); }, "ab   "},
      {"%05s ab", [] { UARTprintf("%05s", "ab"); }, "ab   "},
      {"%1s abc", [] { UARTprintf("%1s", "abc"); }, "abc"},
      {"%3s empty", [] { UARTprintf("%3s", ""); }, "   "},
      {"%s with LF", [] { UARTprintf("[%s]", "a\nb"); }, "[a\r\nb]"},
      {"%3s null", [] { UARTprintf("%3s|", static_cast<const char *>(nullptr)); }, "   |"},
      {"%%", [] { UARTprintf("%%"); }, "%"},
      {"%5%", [] { UARTprintf("%5%"); }, "%"},
      {"%q%d", [] { UARTprintf("%q%d", 7); }, "ERROR7"},
      {"%-5d", [] { UARTprintf("%-5d", 42); }, "ERROR5d"},
      {"%ld", [] { UARTprintf("%ld", 42); }, "ERRORd"},
      {"a LF b", [] { UARTprintf("a\nb"); }, "a\r\nb"},
      {"CR LF", [] { UARTprintf("x\r\n"); }, "x\r\r\n"},
      {"empty", [] { UARTprintf(""); }, ""},
      {"%c%d tab", [] { UARTprintf("%c%d", 9, 1023); }, "\t1023"},
      {"mixed", [] { UARTprintf("n=%d, s=%s, h=%04x.", -7, "ok", 0xAB); }, "n=-7, s=ok, h=00ab."},
      // Fields wider than 16 characters: as wide as asked, nothing cut.
      {"%20d min", [] { UARTprintf("%20d", static_cast<int>(0x80000000u)); }, Blanks(9) + "-2147483648"},
      {"%025d min", [] { UARTprintf("%025d", static_cast<int>(0x80000000u)); }, "-" + std::string(14, '0') + "2147483648"},
      {"%24u max", [] { UARTprintf("%24u", 4294967295u); }, Blanks(14) + "4294967295"},
      {"%25u max", [] { UARTprintf("%25u", 4294967295u); }, "4294967295"},  // a fill of 15: ignored
      {"%26d min", [] { UARTprintf("%26d", static_cast<int>(0x80000000u)); }, "-2147483648"},
      {"%017x", [] { UARTprintf("%017x", 0xDEADBEEFu); }, std::string(9, '0') + "deadbeef"},
      // A format that ends inside a directive.
      {"ends with %", [] { UARTprintf("abc%"); }, "abcERROR"},
      {"ends with %12", [] { UARTprintf("%12"); }, "ERROR"},
      {"ends with %05 after text", [] { UARTprintf("x%05"); }, "xERROR"},
  };

  sim::Board b;
  std::vector<std::size_t> marks;
  bool done = false;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    UARTStdioInit(0);
    for (const FormatCase &c : cases) {
      c.call();
      WaitSent();
      // Taken after WaitSent, so bytes still in the FIFO are not credited to the next case.
      marks.push_back(b.uart(0).sent().size());
    }
    done = true;
  });
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  // Must hold before the loop below, which indexes marks by case number.
  ASSERT_EQ(marks.size(), cases.size());
  const std::string all = b.uart(0).sent_text();
  std::size_t from = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The slice between two marks is one case's output. The first two cases print five characters
    // each, so the marks are 5 and 10 and the second slice is characters 5 to 9. Added carriage
    // returns are part of the slice.
    EXPECT_EQ(all.substr(from, marks[i] - from), cases[i].expected) << cases[i].name;
    from = marks[i];
  }
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(UartStdio, WriteCountsCharactersTakenNotCarriageReturnsAdded) {
  sim::Board b;
  std::int32_t n0 = -1, n3 = -1, nnul = -1;
  bool done = false;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    UARTStdioInit(0);
    n0 = UARTwrite("xyz", 0);
    n3 = UARTwrite("a\nb", 3);
    // The count decides how much is written, so the NUL in the middle is sent like any other byte.
    nnul = UARTwrite("c\0d", 3);
    WaitSent();
    done = true;
  });
  RunUntilSet(b, done);
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(n3, 3);
  EXPECT_EQ(nnul, 3);
  // Seven bytes on the line for six taken: the extra one is the carriage return. The explicit
  // length keeps the NUL from ending the expected string.
  EXPECT_EQ(b.uart(0).sent_text(), std::string("a\r\nbc\0d", 7));
}

TEST(UartStdio, GetcReturnsBytesInOrderWithoutErrorsOrEcho) {
  sim::Board b;
  bool ready = false, done = false;
  std::vector<int> got;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    UARTStdioInit(0);
    ready = true;
    for (int i = 0; i < 3; ++i) got.push_back(UARTgetc());
    done = true;
  });
  // Typing has to wait for ready, because the receiver is not enabled before UARTStdioInit.
  RunUntilSet(b, ready);
  b.uart(0).type("q");
  // The UART delivers error flags above the data byte; UARTgetc must return a plain 'w' without
  // them.
  b.uart(0).type_byte('w', sim::Uart::kFramingError | sim::Uart::kBreakError);
  b.uart(0).type("\r");
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, (std::vector<int>{'q', 'w', '\r'}));
  EXPECT_TRUE(b.uart(0).sent().empty());
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

// Before start-up, or with a port the chip lacks, nothing reaches any UART and nothing waits.
TEST(UartStdio, NotStartedSendsNothingAndNeverWaits) {
  for (std::uint32_t port : {99u, 2u, 3u, 0xFFFFFFFFu}) {  // 99: no start-up call at all
    sim::Board b;
    bool done = false;
    std::int32_t written = -1;
    // Starts at a value other than 0, so the 0 expected below must come from UARTgetc.
    std::uint8_t c = 0xAA;
    b.start([&] {
      SysCtlClockSet(0x01C002C0);
      if (port != 99u) UARTStdioInit(port);
      UARTprintf("hello %d\n", 5);
      written = UARTwrite("abc", 3);
      c = UARTgetc();
      done = true;
    });
    // A byte is offered on the line, yet UARTgetc has to return 0 instead of waiting for it or
    // delivering it.
    b.uart(0).type("x");
    // A short limit is enough because nothing may wait; a call that hung would leave done false.
    RunUntilSet(b, done, 20 * sim::kMillisecond);
    EXPECT_TRUE(done) << port;
    EXPECT_EQ(written, 0) << port;
    EXPECT_EQ(c, 0) << port;
    EXPECT_EQ(b.sysctl().rcgc(1), 0u) << port;  // no UART clocked
    EXPECT_TRUE(b.uart(0).sent().empty() && b.uart(1).sent().empty()) << port;
    // Touching the registers of an unclocked UART would fault and stop the processor, so this
    // shows the calls return before reaching any.
    EXPECT_FALSE(b.stop().stopped) << port << ": " << b.stop().reason;
    EXPECT_TRUE(b.violations().empty()) << port << "\n" << b.violations().summary();
  }
}

TEST(UartStdio, SecondUartAtAnotherRate) {
  sim::Board b;
  bool done = false;
  b.start([&] {
    SysCtlClockSet(0x01C002C0);
    // 50 MHz / (16 x 9600) = 325.52, and 0.52 x 64 = 33.3, hence the divisor 325 + 33/64 checked
    // below.
    UARTStdioInitExpClk(1, 9600);
    UARTprintf("%u\n", 96u);
    // WaitSent polls UART0, which has no clock in this test and would fault, so UART1's flag
    // register is polled here.
    while (HWREG(0x4000D018) & kBusy) {
    }
    done = true;
  });
  RunUntilSet(b, done);
  const sim::Uart &u = b.uart(1);
  EXPECT_EQ(u.ibrd(), 325u);
  EXPECT_EQ(u.fbrd(), 33u);
  EXPECT_EQ(u.sent_text(), "96\r\n");
  EXPECT_TRUE(b.uart(0).sent().empty());
  // Bit 1 alone: starting the console on UART1 must not clock UART0 as well.
  EXPECT_EQ(b.sysctl().rcgc(1), 0x2u);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

}  // namespace
