// The stack-depth analysis of tools/stack-usage on small fixtures of .su lines and
// disassembly, written the way the compiler and objdump write them.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/stack-usage/stack_usage.h"

namespace {

using stack_usage::Analysis;

// A disassembly listing: "name@addr" starts a function; other lines are "mnemonic\toperands".
std::string listing(const std::vector<std::string> &lines) {
  // std::hex and the '0' fill stay set on the stream, while setw holds for one output only: a
  // header prints as "00000100 <a>:" and an instruction address as plain "100".
  std::ostringstream out;
  unsigned addr = 0;
  for (const std::string &l : lines) {
    // Both tests are needed: an instruction whose operands held an '@' would still have a tab, and
    // so is not taken for a header.
    if (l.find('@') != std::string::npos && l.find('\t') == std::string::npos) {
      addr = static_cast<unsigned>(std::stoul(l.substr(l.find('@') + 1), nullptr, 16));
      out << "\n" << std::hex << std::setw(8) << std::setfill('0') << addr << " <" << l.substr(0, l.find('@'))
          << ">:\n";
    } else {
      out << " " << std::hex << addr << ":\tb510      \t" << l << "\n";
      // Each instruction advances the address by 2, even a bl, which is wider in real code. Branch
      // targets are therefore written as header addresses, and a function must stay short enough
      // not to run into the next one: the five lines of a@100 end before 0x10a, well short of
      // b@120.
      addr += 2;
    }
  }
  return out.str();
}

// Feeds both texts through their parsers as streams. Without symbols the disassembly parser gets a
// null pointer, not an empty table.
Analysis analyse(const std::vector<std::string> &dis, const std::string &su, const std::string &symbols = "") {
  std::istringstream d(listing(dis)), s(su), t(symbols);
  return Analysis(stack_usage::parse_objdump(d, symbols.empty() ? nullptr : &t), stack_usage::parse_su(s));
}

// Builds one tab-separated record, such as "/src/x.cpp:1:1:void a()", 8, "static". The qualifier
// matters to the dynamic frame case, which passes "dynamic".
std::string su_line(const std::string &sig, int bytes, const std::string &q = "static") {
  return "/src/x.cpp:1:1:" + sig + "\t" + std::to_string(bytes) + "\t" + q + "\n";
}

TEST(StackUsage, BaseNamesOfCompilerAndDemangledSignatures) {
  const std::pair<const char *, const char *> cases[] = {
      {"void Timer0A_Handler()", "Timer0A_Handler"},
      {"int32_t StartCritical()", "StartCritical"},
      {"void {anonymous}::Display96x16x1WriteByte(unsigned char)", "Display96x16x1WriteByte"},
      {"(anonymous namespace)::Display96x16x1WriteByte(unsigned char)", "Display96x16x1WriteByte"},
      {"Foo(unsigned long) [clone .constprop.0]", "Foo"},
      {"foo.part.0", "foo"},
      {"Timer0B_Handler", "Timer0B_Handler"},
  };
  for (const auto &[sig, base] : cases) EXPECT_EQ(stack_usage::base_name(sig), base) << sig;
}

TEST(StackUsage, WorstPathIsTheDeepestChainOfCalls) {
  // bls.n starts like bl but is a conditional branch inside a, and bic.w starts like b but is a
  // data operation. Taking the bls.n for a call would make a call itself and end in a recursion
  // error instead of a depth.
  Analysis a = analyse({"a@100", "bl\t120 <b>", "bl\t140 <c>", "bls.n\t104 <a+0x4>", "bic.w\tr2, r2, #8", "bx\tlr",
                        "b@120", "bx\tlr", "c@140", "bl\t160 <d>", "bx\tlr", "d@160", "bx\tlr"},
                       su_line("void a()", 8) + su_line("void b()", 48) + su_line("void c()", 24) +
                           su_line("void d()", 16));
  auto w = a.worst("a");
  ASSERT_TRUE(w) << (a.errors().empty() ? "" : a.errors().front());
  EXPECT_EQ(w->bytes, 8u + 48u) << "a > b is 56, a > c > d is 48";
  ASSERT_EQ(w->path.size(), 2u);
  // Path entries run from the root down, each with its own frame, not the running sum.
  EXPECT_EQ(w->path[1], "b (48)");
}

// A tail branch leaves after the caller's frame is popped: the target's depth replaces the
// caller's, it is not added to it.
TEST(StackUsage, TailBranchCountsTheTargetWithoutTheCallersFrame) {
  struct Case {
    int tail_frame;
    unsigned expected;
  } cases[] = {{40, 40u}, {8, 16u + 4u}};
  // The result is the larger of f with g on top (16 + 4 = 20) and h alone. With h at 40 that is
  // 40, where adding f's frame would give 56; with h at 8 the ordinary call wins with 20.
  for (const Case &c : cases) {
    Analysis a = analyse({"f@100", "push\t{r4, lr}", "bl\t120 <g>", "pop\t{r4, lr}", "b.w\t140 <h>", "g@120",
                          "bx\tlr", "h@140", "bx\tlr"},
                         su_line("void f()", 16) + su_line("void g()", 4) + su_line("void h()", c.tail_frame));
    auto w = a.worst("f");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->bytes, c.expected) << "tail frame " << c.tail_frame;
  }
}

TEST(StackUsage, UnboundableCasesAreErrors) {
  struct Case {
    const char *name;
    std::vector<std::string> dis;
    std::string su;
    const char *error;
  };
  // bx lr is a plain return, but bx through another register is a tail branch to an unknown
  // target. The last case defines only g, so asking for f finds no root.
  const Case cases[] = {
      {"recursion", {"f@100", "bl\t120 <g>", "g@120", "bl\t100 <f>"}, su_line("void f()", 8) + su_line("void g()", 8),
       "recursion"},
      {"indirect call", {"f@100", "blx\tr3"}, su_line("void f()", 8), "indirect"},
      {"indirect tail", {"f@100", "bx\tr2"}, su_line("void f()", 8), "indirect"},
      {"dynamic frame", {"f@100", "bx\tlr"}, su_line("void f()", 8, "dynamic"), "dynamic"},
      {"no such root", {"g@100", "bx\tlr"}, su_line("void g()", 8), "no function"},
  };
  for (const Case &c : cases) {
    Analysis a = analyse(c.dis, c.su);
    // worst() has to run before the errors are read: the root is named only here, so a missing one
    // cannot be known earlier.
    EXPECT_FALSE(a.worst("f")) << c.name;
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(a.errors().empty()) << c.name;
    EXPECT_NE(a.errors().front().find(c.error), std::string::npos) << c.name << ": " << a.errors().front();
  }
}

TEST(StackUsage, FunctionWithoutSuLineTakesItsPrologue) {
  // memcpy has no .su line, so its frame is read from its first instructions: three pushed
  // registers are 12 bytes and the sub adds 16. leaf has neither a .su line nor a prologue and
  // adds nothing.
  Analysis a = analyse({"f@100", "bl\t120 <memcpy>", "bx\tlr", "memcpy@120", "push\t{r4, r5, lr}", "sub\tsp, #16",
                        "bl\t140 <leaf>", "leaf@140", "bx\tlr"},
                       su_line("void f()", 8));
  auto w = a.worst("f");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 8u + 12u + 16u);
  EXPECT_EQ(a.from_prologue().count("memcpy"), 1u);
}

// GCC's .su figure of a variadic function leaves out the argument registers its prologue
// pushes: the larger of the two counts.
TEST(StackUsage, PrologueBeyondTheSuFigureWins) {
  // The prologue comes to 4 registers (16), 7 registers (28) and 20 more, 64 in all against the 48
  // of the .su line. The pushes count in both spellings, push and stmdb sp!.
  Analysis a = analyse({"UARTprintf@100", "push\t{r0, r1, r2, r3}", "stmdb\tsp!, {r4, r5, r6, r7, r8, r9, lr}",
                        "sub\tsp, #20", "bx\tlr"},
                       "/src/u.cpp:100:6:)\t48\tstatic\n" + su_line("void UARTprintf(const char*, ...)", 48));
  auto w = a.worst("UARTprintf");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 16u + 28u + 20u);
}

// A weak handler name that resolves to the default handler is found through the symbol
// table, although the disassembly heads the function with another of its names.
TEST(StackUsage, RootFoundByAnyNameAtItsAddress) {
  // The symbol's value is 0x101 because bit 0 marks Thumb code; it has to match the function
  // listed at 0x100. The branch to its own start is an endless loop and must not count as
  // recursion.
  Analysis a = analyse({"IntDefaultHandler@100", "b.n\t100 <IntDefaultHandler>"}, su_line("void IntDefaultHandler()", 0),
                       "00000101  w    F .text\t00000002 GPIOPortC_Handler\n");
  auto w = a.worst("GPIOPortC_Handler");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 0u);
}

TEST(StackUsage, ReportAddsTheNestingAndChecksTheBudget) {
  std::vector<std::string> dis = {"Reset_Handler@100", "bl\t110 <main>", "main@110", "bx\tlr",
                                  "Timer0B_Handler@120", "bx\tlr", "GPIOPortC_Handler@130", "bx\tlr",
                                  "Timer0A_Handler@140", "bx\tlr"};
  std::string su = su_line("void Reset_Handler()", 0) + su_line("int main()", 500) +
                   su_line("void Timer0B_Handler()", 300) + su_line("void GPIOPortC_Handler()", 320) +
                   su_line("void Timer0A_Handler()", 100);
  // The total is 984: 500 for Reset_Handler and main, 320 as the larger of Timer0B (300) and
  // GPIOPortC (320), 100 for Timer0A, and 2 times 32 for the nesting. A budget of 983 misses it by
  // one byte.
  for (std::uint32_t budget : {1024u, 983u}) {
    Analysis a = analyse(dis, su);
    stack_usage::Report r = stack_usage::camera_report(a, {budget, 32, 2});
    EXPECT_EQ(r.total, 500u + 320u + 100u + 64u);
    EXPECT_EQ(r.ok, budget >= 984u) << r.text;
  }
  // A goal tighter than the stack: the worst case must meet both.
  for (std::uint32_t goal : {984u, 983u}) {
    Analysis a = analyse(dis, su);
    // The budget of 1024 is met in both rounds, so the goal alone decides ok.
    stack_usage::Report r = stack_usage::camera_report(a, {1024, 32, 2, goal});
    EXPECT_EQ(r.ok, goal == 984u) << r.text;
    EXPECT_NE(r.text.find(goal == 984u ? "goal             984 bytes: met" : "goal             983 bytes: EXCEEDED BY 1"),
              std::string::npos)
        << r.text;
  }
  // The size column is hexadecimal: 00000400 is 1024 bytes.
  std::istringstream t("20000118 g     O .bss\t00000400 StackMem\n");
  EXPECT_EQ(stack_usage::object_size(t, "StackMem"), 1024u);
}

// Names come from the image and the .su files: a control byte in one reaches the report
// escaped, never raw.
TEST(StackUsage, ReportEscapesTheNamesOnItsPaths) {
  // A hex escape takes in every hex digit that follows, so the characters after \x1b and \x07 must
  // not be 0-9 or a-f, or the bytes change.
  const std::string evil = "ev\x1b]0;x\x07il";
  std::vector<std::string> dis = {"Reset_Handler@100", "bl\t110 <" + evil + ">", evil + "@110", "bx\tlr",
                                  "Timer0B_Handler@120", "bx\tlr", "GPIOPortC_Handler@130", "bx\tlr",
                                  "Timer0A_Handler@140", "bx\tlr"};
  std::string su = su_line("void Reset_Handler()", 0) + su_line("void " + evil + "()", 40) +
                   su_line("void Timer0B_Handler()", 30) + su_line("void GPIOPortC_Handler()", 32) +
                   su_line("void Timer0A_Handler()", 10);
  Analysis a = analyse(dis, su);
  stack_usage::Report r = stack_usage::camera_report(a, {1024, 32, 2});
  EXPECT_EQ(r.text.find_first_of("\x1b\x07"), std::string::npos) << r.text;
  // The doubled backslashes stand for the literal text \x1b and \x07 in the report; the printable
  // characters between them stay as they are.
  EXPECT_NE(r.text.find("Reset_Handler (0) > ev\\x1b]0;x\\x07il (40)"), std::string::npos) << r.text;
  // The 40 bytes are still counted, so the raw name matches between the disassembly and the .su
  // line, and the escaping touches only the printed text.
  EXPECT_EQ(r.total, 40u + 32u + 10u + 64u) << r.text;
}

}  // namespace
