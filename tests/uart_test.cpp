// UART operations against the UART model: divisors, line timing, FIFOs, flags, the
// terminal endpoint, receive overflow and errors, interrupts and the rules the model checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/sysctl.h"
#include "platform/uart.h"
#include "sim/board/board.h"

namespace {

constexpr std::uint32_t kUart0 = 0x4000C000;
constexpr std::uint32_t kUart1 = 0x4000D000;
// Byte offsets from a UART's base address. Writing kRsr clears the receive errors that reading it
// shows.
constexpr std::uint32_t kDr = 0x000, kRsr = 0x004, kFr = 0x018, kIbrd = 0x024, kLcrh = 0x02C, kCtl = 0x030,
                        kIm = 0x038, kRis = 0x03C, kIcr = 0x044;
// Bits of the flag register at kFr.
constexpr std::uint32_t kBusy = 1u << 3, kRxfe = 1u << 4, kTxff = 1u << 5, kRxff = 1u << 6, kTxfe = 1u << 7;

// 10 bits x 16 x (27 + 8/64) clocks of 20 ns.
constexpr sim::Time kChar115207 = 86800 * sim::kNanosecond;

// 50 MHz, UART0 clocked and set to 115200 8-N-1 with FIFOs.
void Console0() {
  // The order matters: the divisor is worked out from SysCtlClockGet(), so the clock is set first,
  // and the UART's registers fault when accessed before its clock is enabled.
  SysCtlClockSet(0x01C002C0);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  // 50 MHz / (16 x 115200) = 27.127; the fraction times 64 is 8.1, giving 27 + 8/64 and a true
  // rate near 115207 baud.
  UARTConfigSetExpClk(kUart0, SysCtlClockGet(), 115200, UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
}

// Runs until `flag` is set, in steps (a processor idling in a wait loop ends a step early).
void RunUntilSet(sim::Board &b, const bool &flag, sim::Time limit = 100 * sim::kMillisecond) {
  // The flag is taken by reference because the firmware sets it while the board runs. Reaching the
  // limit is not reported here, so callers check the flag themselves.
  for (sim::Time t = 0; t < limit && !flag; t += sim::kMillisecond) b.run_for(sim::kMillisecond);
}

TEST(UartConfig, DivisorToNearestSixtyFourth) {
  struct Case {
    std::uint32_t clock, baud, ibrd, fbrd;
  };
  // Example: 20 MHz / (16 x 115200) = 10.851, and 0.851 x 64 = 54.4, so IBRD is 10 and FBRD 54.
  const Case cases[] = {
      {50000000, 115200, 27, 8}, {6000000, 115200, 3, 16}, {20000000, 115200, 10, 54},
      {50000000, 9600, 325, 33}, {5520000, 115200, 3, 0},  // 2.9948: the fraction rounds up into IBRD
      {50000000, 3125000, 1, 0},
  };
  for (const Case &c : cases) {
    sim::Board b;
    // The clock under test is just an argument; the board's own clock stays at its reset setting,
    // since the division alone is checked.
    b.start([&] {
      SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
      UARTConfigSetExpClk(kUart0, c.clock, c.baud, 0x60);
    });
    b.run_for(sim::kMillisecond);
    const sim::Uart &u = b.uart(0);
    EXPECT_EQ(u.ibrd(), c.ibrd) << c.clock << "/" << c.baud;
    EXPECT_EQ(u.fbrd(), c.fbrd) << c.clock << "/" << c.baud;
    // The call passed 0x60; the added 0x10 is the FIFO enable bit.
    EXPECT_EQ(u.lcrh(), 0x70u);  // 8 bits, FIFOs on, latched
    // 0x301 is the UART enable bit together with transmit enable and receive enable.
    EXPECT_EQ(u.ctl() & 0x301u, 0x301u);
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
  }
}

TEST(UartConfig, RatesThatCannotBeMadeLeaveTheUartAlone) {
  // At 115200 baud the clock would have to be at least 16 x 115200 = 1843200 Hz, and 1 MHz is
  // given.
  for (std::uint32_t baud : {0u, 115200u}) {  // no rate; a clock below 16 x baud
    sim::Board b;
    b.start([&] {
      SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
      UARTConfigSetExpClk(kUart0, 1000000, baud, 0x60);
    });
    b.run_for(sim::kMillisecond);
    EXPECT_EQ(b.uart(0).read(kIbrd), 0u);
    EXPECT_EQ(b.uart(0).read(kLcrh), 0u);
    EXPECT_EQ(b.uart(0).ctl(), 0x300u);  // reset value: not enabled
  }
}

TEST(UartTransmit, BytesLeaveAtTheCharacterTimeThroughTheFifo) {
  sim::Board b;
  std::vector<std::uint32_t> fr;
  sim::Time first_put = 0, put17 = 0, put18 = 0;
  bool done = false;
  b.start([&] {
    Console0();
    // Sampled before the first byte, so both FIFOs must read empty and the line idle.
    fr.push_back(HWREG(kUart0 + kFr));
    first_put = b.now();
    for (int i = 0; i < 20; ++i) {
      // UARTCharPut waits while the FIFO is full, so the time taken after a call shows whether
      // that byte had to wait.
      UARTCharPut(kUart0, static_cast<std::uint8_t>('A' + i));
      if (i == 16) {
        put17 = b.now();
        fr.push_back(HWREG(kUart0 + kFr));  // 16 queued, one on the line
      }
      if (i == 17) put18 = b.now();
    }
    // BUSY falls after the last stop bit. Without this wait, done could be set with bytes still
    // queued and the count of 20 would fail.
    while (HWREG(kUart0 + kFr) & kBusy) {
    }
    fr.push_back(HWREG(kUart0 + kFr));
    done = true;
  });
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  const auto &sent = b.uart(0).sent();
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(b.uart(0).sent_text(), "ABCDEFGHIJKLMNOPQRST");
  // A byte's time stamp marks the end of its stop bit, one character time after it was put.
  EXPECT_NEAR(static_cast<double>(sent[0].at - first_put), static_cast<double>(kChar115207),
              static_cast<double>(sim::kMicrosecond));
  // Equal spacing means the line never idles between bytes, even while the processor waits to put
  // the next one.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].at - sent[i - 1].at, kChar115207) << i;
  // Seventeen bytes go in at once (sixteen in the FIFO, one in the shift register); the
  // eighteenth waits until the first has gone.
  EXPECT_LT(put17 - first_put, 5 * sim::kMicrosecond);
  EXPECT_GE(put18, sent[0].at);
  EXPECT_NEAR(b.uart(0).baud(), 115207.0, 1.0);
  ASSERT_EQ(fr.size(), 3u);
  EXPECT_EQ(fr[0], kRxfe | kTxfe);
  EXPECT_EQ(fr[1], kBusy | kRxfe | kTxff);
  EXPECT_EQ(fr[2], kRxfe | kTxfe);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(UartTransmit, CharacterTimeFollowsLineControl) {
  struct Case {
    std::uint32_t lcrh;
    int bits;
  };
  // 5..8 data bits, parity, two stop bits; FIFOs off (one-deep holding register).
  const Case cases[] = {{0x60, 10}, {0x00, 7}, {0x20, 8}, {0x62, 11}, {0x68, 11}, {0x6A, 12}};
  for (const Case &c : cases) {
    sim::Board b;
    bool done = false;
    std::uint32_t fr_full = 0;
    b.start([&] {
      SysCtlPeripheralEnable(SYSCTL_PERIPH_UART1);
      HWREG(kUart1 + kIbrd) = 3;  // 6 MHz / (16 x 3) = 125000 baud
      // Comes after the divisor, which takes effect with a line-control write, and before the
      // enable, since changing line control on an enabled UART is a reported violation.
      HWREG(kUart1 + kLcrh) = c.lcrh;
      HWREG(kUart1 + kCtl) = 0x301;
      // Moves straight on to the shift register, which leaves the holding register free for the
      // second byte.
      HWREG(kUart1 + kDr) = 0x55;
      HWREG(kUart1 + kDr) = 0x1F;  // waits in the holding register
      fr_full = HWREG(kUart1 + kFr);
      done = true;
    });
    RunUntilSet(b, done);
    // The firmware is done before its bytes have left. The longest case needs 2 x 12 bits at
    // 125000 baud, 192 microseconds.
    b.run_for(sim::kMillisecond);
    const auto &sent = b.uart(1).sent();
    ASSERT_EQ(sent.size(), 2u);
    // For 0x6A this is 12 x 16 x 3 = 576 clocks, 96 microseconds at 6 MHz.
    EXPECT_EQ(sent[1].at - sent[0].at, b.scheduler().cycles(static_cast<std::uint64_t>(c.bits) * 16 * 3)) << c.lcrh;
    // 0x1F fits in five bits and so is the same at every data length; 0x55 would not be, which is
    // why the first byte's value is not compared.
    EXPECT_EQ(sent[1].value, 0x1F);
    EXPECT_EQ(fr_full & (kTxff | kTxfe), kTxff);
    EXPECT_TRUE(b.uart(0).sent().empty());
    EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
  }
}

TEST(UartReceive, TypedBytesArriveInOrderAtTheLineRate) {
  sim::Board b;
  std::vector<std::int32_t> got;
  std::vector<sim::Time> when;
  bool done = false;
  b.start([&] {
    Console0();
    for (int i = 0; i < 3; ++i) {
      got.push_back(UARTCharGet(kUart0));
      when.push_back(b.now());
    }
    done = true;
  });
  // Gives the firmware time to enable the UART and block in UARTCharGet; bytes typed at a disabled
  // UART are lost.
  b.run_for(2 * sim::kMillisecond);
  sim::Time typed = b.now();
  b.uart(0).type("ab\r");
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, (std::vector<std::int32_t>{'a', 'b', '\r'}));
  // A byte can be read once its whole character time has passed, not when it is typed.
  EXPECT_GE(when[0], typed + kChar115207);
  EXPECT_LT(when[0], typed + kChar115207 + sim::kMicrosecond);
  EXPECT_GE(when[2], typed + 3 * kChar115207);
  EXPECT_TRUE(b.uart(0).sent().empty());  // no echo
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(UartReceive, OverflowLosesBytesBeyondSixteenAndFlagsOverrun) {
  sim::Board b;
  bool ready = false, done = false;
  std::vector<std::int32_t> got;
  std::uint32_t fr_full = 0, rsr = 0, ris = 0, rsr_cleared = 1;
  b.start([&] {
    Console0();
    ready = true;
    // RXFF rises at sixteen bytes, with four of the twenty still to come. Each delay below takes
    // about 1447 x 3 = 4341 clocks, just over one character of 4340, so eight of them outlast
    // those four.
    while (!(HWREG(kUart0 + kFr) & kRxff)) {
    }
    // Let the rest of the typed bytes arrive at the full FIFO.
    for (int i = 0; i < 8; ++i) SysCtlDelay(4340 / 3 + 1);
    fr_full = HWREG(kUart0 + kFr);
    // Read before the FIFO is drained, to show that the overrun is flagged while the sixteen good
    // bytes are still held.
    rsr = HWREG(kUart0 + kRsr);
    ris = HWREG(kUart0 + kRis);
    for (int i = 0; i < 16; ++i) got.push_back(UARTCharGet(kUart0));
    HWREG(kUart0 + kRsr) = 0;  // ECR: any write clears
    rsr_cleared = HWREG(kUart0 + kRsr);
    got.push_back(UARTCharGet(kUart0));  // typed after the reads
    done = true;
  });
  RunUntilSet(b, ready);
  b.uart(0).type("ABCDEFGHIJKLMNOPQRST");  // 20
  // done cannot be set yet, as the firmware blocks on its seventeenth read. This call lets it
  // drain the FIFO and clear the error before "Z" is typed.
  RunUntilSet(b, done, 10 * sim::kMillisecond);
  b.uart(0).type("Z");
  RunUntilSet(b, done);
  ASSERT_TRUE(done);
  ASSERT_EQ(got.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], 'A' + i);
  EXPECT_EQ(got[16], 'Z' | sim::Uart::kOverrunError);  // the first byte after the gap carries OE
  EXPECT_EQ(fr_full & (kRxff | kRxfe), kRxff);
  EXPECT_EQ(rsr, 1u << 3);
  EXPECT_EQ(ris & (1u << 10), 1u << 10);
  EXPECT_EQ(rsr_cleared, 0u);
  EXPECT_EQ(b.uart(0).lost(), 4u);
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(UartReceive, ErrorFlagsComeWithTheByte) {
  struct Case {
    std::uint16_t errors;
    std::uint32_t rsr;
    std::uint32_t ris;
  };
  // Framing, parity and break occupy bits 0 to 2 of the receive status and bits 7 to 9 of the raw
  // interrupt status, in the same order.
  const Case cases[] = {{sim::Uart::kFramingError, 1, 1u << 7},
                        {sim::Uart::kParityError, 2, 1u << 8},
                        {sim::Uart::kBreakError, 4, 1u << 9}};
  for (const Case &c : cases) {
    sim::Board b;
    bool ready = false, done = false;
    std::int32_t got = 0;
    std::uint32_t rsr = 0, ris = 0;
    b.start([&] {
      Console0();
      ready = true;
      got = UARTCharGet(kUart0);
      rsr = HWREG(kUart0 + kRsr);
      ris = HWREG(kUart0 + kRis);
      done = true;
    });
    RunUntilSet(b, ready);
    b.uart(0).type_byte('x', c.errors);
    RunUntilSet(b, done);
    EXPECT_EQ(got, static_cast<std::int32_t>('x' | c.errors));
    EXPECT_EQ(rsr, c.rsr);
    // The mask covers bits 7 to 10, overrun included, so the check also fails if a second error is
    // raised.
    EXPECT_EQ(ris & 0x780u, c.ris);
  }
}

TEST(UartReceive, NothingIsReceivedWhileDisabled) {
  sim::Board b;
  b.start([] { SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0); });  // clocked, never enabled
  b.run_for(sim::kMillisecond);
  b.uart(0).type("abc");
  b.run_for(5 * sim::kMillisecond);
  EXPECT_EQ(b.uart(0).rx_level(), 0u);
  // Bytes that reach a disabled receiver are counted as lost, not held for later.
  EXPECT_EQ(b.uart(0).lost(), 3u);
}

TEST(UartInterrupts, ReceiveLevelTimeoutAndTransmitLevel) {
  sim::Board b;
  bool ready = false;
  b.start([&] {
    Console0();
    HWREG(kUart0 + kIm) = 0x70;  // RX, TX, RT
    ready = true;
  });
  RunUntilSet(b, ready);
  sim::Uart &u = b.uart(0);
  // Three bytes: below the half-full trigger, so only the receive time-out (32 bit times
  // after the last byte) raises the line.
  u.type("abc");
  b.run_for(3 * kChar115207 + sim::kMicrosecond);
  EXPECT_EQ(u.rx_level(), 3u);
  EXPECT_FALSE(b.nvic().line(5));
  // A character is 10 bits, so this is 32 bit times; the microsecond left over from the run above
  // puts it just past the time-out.
  b.run_for(32 * kChar115207 / 10);
  // The transmit bit stays clear although the transmit FIFO is empty: it is raised when the level
  // falls to the trigger, not by being below it.
  EXPECT_EQ(u.read(kRis) & 0x70u, 0x40u);
  EXPECT_TRUE(b.nvic().line(5));
  // Clearing the time-out drops the line even though the three bytes are still unread.
  u.write(kIcr, 0x40);
  EXPECT_FALSE(b.nvic().line(5));
  // Five more: eight reach the trigger.
  u.type("defgh");
  b.run_for(5 * kChar115207 + sim::kMicrosecond);
  EXPECT_EQ(u.read(kRis) & 0x10u, 0x10u);
  EXPECT_TRUE(b.nvic().line(5));
  for (int i = 0; i < 8; ++i) u.read(kDr);  // reading below the trigger clears it
  EXPECT_EQ(u.read(kRis) & 0x50u, 0u);
  EXPECT_FALSE(b.nvic().line(5));
  // Transmit: ten queued; when the level falls to eight the TX interrupt is raised.
  for (int i = 0; i < 10; ++i) u.write(kDr, '0' + i);
  // The first byte went to the shift register, so nine are queued, one above the trigger. One
  // character time later the next byte leaves the FIFO and eight remain.
  EXPECT_EQ(u.read(kRis) & 0x20u, 0u);
  b.run_for(kChar115207 + sim::kMicrosecond);
  EXPECT_EQ(u.tx_level(), 8u);
  EXPECT_EQ(u.read(kRis) & 0x20u, 0x20u);
  EXPECT_TRUE(b.nvic().line(5));
  EXPECT_FALSE(b.nvic().line(6));
  EXPECT_TRUE(b.violations().empty()) << b.violations().summary();
}

TEST(UartRules, MisuseIsReported) {
  struct Case {
    const char *what;
    void (*firmware)();
    const char *report;
  };
  const Case cases[] = {
      {"DR written with the FIFO full",
       [] {
         Console0();
         // Sixteen bytes fit in the FIFO and one in the shift register, so the eighteenth write
         // finds it full.
         for (int i = 0; i < 18; ++i) HWREG(kUart0 + kDr) = 'a';
       },
       "FIFO full"},
      {"line control changed while enabled",
       [] {
         Console0();
         HWREG(kUart0 + kLcrh) = 0x70;
       },
       "LCRH written while the UART is enabled"},
      {"divisor without a line-control write",
       [] {
         Console0();
         // Disabled first, so that the missing line-control write is the one rule broken.
         HWREG(kUart0 + kCtl) = 0x300;
         HWREG(kUart0 + kIbrd) = 54;
         HWREG(kUart0 + kCtl) = 0x301;
         HWREG(kUart0 + kDr) = 'a';
       },
       "not latched"},
      {"no divisor",
       [] {
         SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
         // Enabled with IBRD still at its reset value of 0.
         HWREG(kUart0 + kCtl) = 0x301;
         HWREG(kUart0 + kDr) = 'a';
       },
       "divisor of 0"},
  };
  for (const Case &c : cases) {
    sim::Board b;
    b.start(c.firmware);
    b.run_for(5 * sim::kMillisecond);
    ASSERT_FALSE(b.violations().empty()) << c.what;
    // The first violation is the one compared, so a case must not trip another rule before the one
    // it is about.
    EXPECT_EQ(b.violations().all()[0].source, "UART0") << c.what;
    EXPECT_NE(b.violations().all()[0].what.find(c.report), std::string::npos)
        << c.what << ": " << b.violations().summary();
  }
}

TEST(UartBus, Uart2IsAbsent) {
  sim::Board b;
  b.start([] {
    HWREG(0x400FE104) = 0x7;  // RCGC1: UART0..2 (the UART2 bit does not stick)
    // No device answers at this address, so the read faults and the firmware goes no further.
    std::uint32_t fr = HWREG(0x4000E000 + kFr);
    (void)fr;
  });
  b.run_for(sim::kMillisecond);
  EXPECT_EQ(b.sysctl().rcgc(1), 0x3u);
  EXPECT_TRUE(b.stop().stopped);
  EXPECT_EQ(b.stop().handler, "HardFault_Handler") << b.stop().reason;
  ASSERT_FALSE(b.violations().empty());
  EXPECT_NE(b.violations().all()[0].what.find("fault"), std::string::npos);
}

}  // namespace
