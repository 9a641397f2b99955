/*
 * Computes a worst-case stack figure from two text sources: the compiler's .su lines give frame
 * sizes, and objdump output gives functions, names and branches. load_image runs objdump and feeds
 * parse_objdump and parse_su; an Analysis then walks the resulting graph from a root, adding up
 * frames along the deepest path. The two sources meet through base_name, which reduces a symbol
 * and a .su signature to the same key. Depths, errors and prologue fallbacks accumulate in one
 * Analysis, so camera_report can ask for four roots in turn and then print what those walks
 * gathered.
 */
#include "tools/stack-usage/stack_usage.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "tools/lib/cli.h"

namespace stack_usage {
namespace {

// The prefix test matters because __cxa_demangle also decodes bare type encodings: a C function
// named "i" would come back as "int". A name that fails to demangle is returned unchanged. The
// result is malloc'ed, hence std::free as the deleter.
std::string demangle(const std::string &symbol) {
  if (symbol.rfind("_Z", 0) != 0) return symbol;
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && out ? std::string(out.get()) : symbol;
}

// Each search restarts at the front, so an occurrence formed by joining the text around an erased
// one goes too. `what` must not be empty: find would keep matching and the loop would not end.
void erase_all(std::string &s, const std::string &what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}

// Empty fields are kept: two tabs in a row yield an empty string between them, and an empty line
// yields one empty field. Callers therefore check size() before they index past the first field.
std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::string trim(const std::string &s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Registers in a list such as "{r4, r5, r6, r7, lr}".
std::uint32_t register_count(const std::string &list) {
  std::uint32_t n = 0;
  bool in_name = false;
  for (char ch : list) {
    bool name_char = std::isalnum(static_cast<unsigned char>(ch)) != 0;
    // A name counts once, at its first letter or digit: "{r4, lr}" gives 2.
    if (name_char && !in_name) ++n;
    in_name = name_char;
  }
  return n;
}

std::optional<std::uint32_t> immediate(const std::string &operands) {
  std::size_t hash = operands.find('#');
  if (hash == std::string::npos) return std::nullopt;
  // Base 0 lets strtoul read both notations: "#28" and "#0x1c" give 28.
  return static_cast<std::uint32_t>(std::strtoul(operands.c_str() + hash + 1, nullptr, 0));
}

const std::regex kHeader(R"(^([0-9a-f]+) <(.+)>:\s*$)");
// The condition must be a complete two-letter code, which keeps calls and plain branches apart:
// "bleq" is a call (bl + eq), while "ble" and "bls" fail here and match kBranch as b + le and b +
// ls.
const std::regex kCall(R"(^blx?(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$)");
const std::regex kBranch(R"(^b(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$)");
const std::regex kBx(R"(^bx(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?$)");
// Anchored at the start of the operands, so a direct target such as "238 <Foo>" matches and a
// register operand such as "r3" does not.
const std::regex kTarget(R"(^([0-9a-f]+) <)");

}  // namespace

std::string base_name(const std::string &signature) {
  std::string s = signature;
  // Has to come before the cut at '(': in "(anonymous namespace)::Foo(int)" that cut would land at
  // position 0 and leave nothing.
  erase_all(s, "(anonymous namespace)::");
  erase_all(s, "{anonymous}::");
  // Matters for a name without parameters: the suffix in "Foo [clone .constprop.0]" holds a space,
  // so the cut at the last space below would keep the suffix and lose the name.
  std::size_t clone = s.find(" [clone");
  if (clone != std::string::npos) s.erase(clone);
  std::size_t paren = s.find('(');
  if (paren != std::string::npos) s.erase(paren);
  s = trim(s);
  // Return type first, then scope: "void ns::Foo" becomes "ns::Foo" and then "Foo".
  std::size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  std::size_t scope = s.rfind("::");
  if (scope != std::string::npos) s.erase(0, scope + 2);
  std::size_t dot = s.find('.');  // GCC's local clone names: foo.constprop.0
  // A name that begins with a dot stays whole, since cutting at 0 would leave an empty key.
  if (dot != std::string::npos && dot > 0) s.erase(dot);
  return s;
}

std::map<std::string, SuEntry> parse_su(std::istream &in) {
  std::map<std::string, SuEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split_tabs(line);
    if (fields.size() < 3) continue;
    // "path:line:column:signature": the signature starts after the third colon.
    std::size_t colon = 0;
    // Stops at the third colon because the signature may hold "::" itself. In "a.cpp:12:5:void
    // ns::Foo()" the colons found are at 5, 8 and 10, and the name starts at 11.
    for (int i = 0; i < 3 && colon != std::string::npos; ++i) colon = fields[0].find(':', colon == 0 ? 0 : colon + 1);
    if (colon == std::string::npos) continue;
    SuEntry e;
    e.name = fields[0].substr(colon + 1);
    e.bytes = static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    const std::string &q = fields[2];
    // "dynamic,bounded" still has a usable figure, so both words are tested; "static" holds
    // neither and is bounded too.
    e.unbounded = q.find("dynamic") != std::string::npos && q.find("bounded") == std::string::npos;
    // Overloads and equal names in different scopes share this key, so each of them is charged the
    // largest frame among them. The merge can raise a function's figure but not lower it.
    std::string key = base_name(e.name);
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, e);
    } else {
      // Unbounded is sticky: one such function makes the whole key unbounded, whatever the order
      // of the lines or the byte counts.
      it->second.unbounded = it->second.unbounded || e.unbounded;
      if (e.bytes > it->second.bytes) {
        it->second.bytes = e.bytes;
        it->second.name = e.name;
      }
    }
  }
  return out;
}

std::map<std::uint32_t, Function> parse_objdump(std::istream &disassembly, std::istream *symbols) {
  std::map<std::uint32_t, Function> out;
  std::string line;
  Function *current = nullptr;
  int instructions = 0;
  bool prologue_open = false;
  std::uint32_t prologue = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;  // (from function, target) tails
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;

  auto close = [&] {
    // A zero sum leaves the field empty, so frame can tell "nothing seen" from a measured size.
    if (current != nullptr && prologue > 0) current->prologue = prologue;
  };

  while (std::getline(disassembly, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kHeader)) {
      close();
      auto addr = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
      // The pointer stays valid while more functions are added, because std::map does not move its
      // elements on insertion.
      current = &out[addr];
      current->address = addr;
      std::string name = demangle(m[2].str());
      if (std::find(current->symbols.begin(), current->symbols.end(), name) == current->symbols.end()) {
        current->symbols.push_back(name);
      }
      instructions = 0;
      prologue_open = true;
      prologue = 0;
      continue;
    }
    // Skips the preamble that objdump prints before the first function header.
    if (current == nullptr) continue;
    std::vector<std::string> f = split_tabs(line);
    // An instruction line reads "address:<TAB>encoding<TAB>mnemonic<TAB>operands"; the colon at
    // the end of the first field tells it from other text. The emptiness test must precede back().
    if (f.size() < 3 || trim(f[0]).empty() || trim(f[0]).back() != ':') continue;
    std::string mnemonic = trim(f[2]);
    std::string operands = f.size() > 3 ? trim(f[3]) : std::string();
    // The disassembler's trailing remark has to go, or the exact comparison with "lr" below would
    // fail on a return that carries one.
    std::size_t comment = operands.find(" @");
    if (comment != std::string::npos) operands = trim(operands.substr(0, comment));
    ++instructions;

    if (prologue_open) {
      if (mnemonic == "push" || mnemonic == "push.w" || ((mnemonic == "stmdb" || mnemonic == "stmdb.w") &&
                                                         operands.rfind("sp!", 0) == 0)) {
        std::size_t brace = operands.find('{');
        // Counting starts at the brace so that the "sp" of "sp!, {r4, lr}" is not taken for a
        // stored register. Each register is 4 bytes: "{r4, r5, r6, r7, lr}" adds 20.
        if (brace != std::string::npos) prologue += 4 * register_count(operands.substr(brace));
      } else if ((mnemonic == "sub" || mnemonic == "sub.w" || mnemonic == "subw") && operands.rfind("sp,", 0) == 0) {
        // Adds to the pushes: after 20 bytes pushed, "sub sp, #28" makes 48. An adjustment by a
        // register has no '#' and adds 0, so the sum is a lower bound.
        prologue += immediate(operands).value_or(0);
      }
      // Tested after the instruction was counted, so the eighth one, or the one starting with 'b',
      // is still included. Stopping early keeps later stack adjustments in the body out of the
      // sum.
      if (instructions >= 8 || mnemonic[0] == 'b') prologue_open = false;
    }

    std::smatch t;
    bool has_target = std::regex_search(operands, t, kTarget);
    if (std::regex_match(mnemonic, kCall)) {
      if (has_target) {
        calls.emplace_back(current->address, static_cast<std::uint32_t>(std::stoul(t[1].str(), nullptr, 16)));
      } else {
        // A call through a register, such as "blx r3", names no target. It is kept as text, and
        // visit refuses to bound a function that has one.
        current->indirect.push_back(mnemonic + " " + operands);
      }
    } else if (std::regex_match(mnemonic, kBx)) {
      // "bx lr" is the ordinary return and adds no edge.
      if (operands != "lr") current->indirect.push_back(mnemonic + " " + operands);
    } else if (std::regex_match(mnemonic, kBranch) && has_target) {
      // Whether this leaves the function cannot be decided yet, as functions further down are not
      // in the map; the target is resolved after the last line.
      branches.emplace_back(current->address, static_cast<std::uint32_t>(std::stoul(t[1].str(), nullptr, 16)));
    } else if ((mnemonic.rfind("mov", 0) == 0 || mnemonic.rfind("ldr", 0) == 0) && operands.rfind("pc,", 0) == 0 &&
               operands.find("[sp") == std::string::npos) {
      // Writing pc is a jump to a computed address. A load from "[sp" is left out because it takes
      // a saved return address off the stack.
      current->indirect.push_back(mnemonic + " " + operands);
    }
  }
  // The last function has no following header to close it.
  close();

  if (symbols != nullptr) {
    // "00000238 g     F .text	00000120 Timer0B_Handler": further names of known functions.
    static const std::regex kSym(R"(^([0-9a-f]{8}) .{6}F \S+\s+[0-9a-f]+ (.+)$)");
    while (std::getline(*symbols, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, kSym)) continue;
      // Bit 0 marks Thumb code and is not part of the address: 0x239 must find the function at
      // 0x238.
      auto addr = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)) & ~1u;
      auto it = out.find(addr);
      // The symbol table only adds names; it does not create functions that the disassembly lacks.
      if (it == out.end()) continue;
      std::string name = demangle(trim(m[2].str()));
      if (std::find(it->second.symbols.begin(), it->second.symbols.end(), name) == it->second.symbols.end()) {
        it->second.symbols.push_back(name);
      }
    }
  }

  // A target resolves to the function that contains it; into its own function it is a jump.
  auto containing = [&](std::uint32_t target) -> std::optional<std::uint32_t> {
    // upper_bound finds the first function starting after the target, so the one before it holds
    // the target. With functions at 0x200 and 0x240, 0x210 resolves to 0x200, while 0x1f0 resolves
    // to nothing.
    auto it = out.upper_bound(target);
    if (it == out.begin()) return std::nullopt;
    return std::prev(it)->first;
  };
  for (auto [from, target] : calls) {
    auto to = containing(target);
    if (to && *to != from) out[from].calls.insert(*to);
    // Only a call to the function's own start is recursion. The self-edge makes visit find the
    // function on its own path and report it.
    if (to && *to == from && target == from) out[from].calls.insert(from);  // calls itself
  }
  for (auto [from, target] : branches) {
    auto to = containing(target);
    // Branches that stay inside the function are loops and jumps, which need no further stack.
    if (to && *to != from) out[from].tail_calls.insert(*to);
  }
  return out;
}

// Reads on from the stream's current position and stops at the first match, so a second lookup
// needs a fresh stream. The size column is hexadecimal: "00000400" gives 1024.
std::optional<std::uint32_t> object_size(std::istream &symbols, const std::string &name) {
  static const std::regex kObj(R"(^[0-9a-f]{8} .{6}O \S+\s+([0-9a-f]+) (.+)$)");
  std::string line;
  while (std::getline(symbols, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kObj) && trim(m[2].str()) == name) {
      return static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    }
  }
  return std::nullopt;
}

Analysis::Analysis(std::map<std::uint32_t, Function> functions, std::map<std::string, SuEntry> su)
    : functions_(std::move(functions)), su_(std::move(su)) {}

std::string Analysis::label(const Function &f) const {
  return f.symbols.empty() ? "?" : base_name(f.symbols.front());
}

// Looks up every name at the address, since the .su line may use an alias other than the first
// symbol, and takes the largest match. One unbounded match fails the whole function.
std::optional<std::uint32_t> Analysis::frame(const Function &f) {
  std::optional<std::uint32_t> bytes;
  for (const std::string &s : f.symbols) {
    auto it = su_.find(base_name(s));
    if (it == su_.end()) continue;
    if (it->second.unbounded) {
      errors_.push_back(label(f) + ": dynamic stack use without a bound (" + it->second.name + ")");
      return std::nullopt;
    }
    bytes = std::max(bytes.value_or(0), it->second.bytes);
  }
  // The prologue's pushes and stack adjustment are a lower bound of the frame; where they
  // exceed the compiler's figure (GCC leaves a variadic function's register save area out
  // of it), they are taken instead.
  if (bytes && (!f.prologue || *f.prologue <= *bytes)) return bytes;
  // Reached with no .su figure, or with a prologue above it: 24 bytes in the .su line and 40 in
  // the prologue give 40.
  from_prologue_.insert(label(f));
  return f.prologue.value_or(0u);  // no pushes and no .su line: a leaf routine
}

// Depth-first walk in which `stack` holds the functions on the current path. Successful results
// are memoised, so a shared callee is computed once; failures are not, so a function that failed
// reports its error again when reached by another path.
std::optional<Depth> Analysis::visit(std::uint32_t address, std::vector<std::uint32_t> &stack) {
  auto memo = memo_.find(address);
  if (memo != memo_.end()) return memo->second;
  auto fit = functions_.find(address);
  if (fit == functions_.end()) {
    errors_.push_back("call to an address outside every function");
    return std::nullopt;
  }
  const Function &f = fit->second;
  // A function already on the path means a cycle. The memo lookup above cannot hide one, because
  // an entry is written only after the function's whole subtree is done.
  if (std::find(stack.begin(), stack.end(), address) != stack.end()) {
    std::string cycle;
    // Prints the path from the root, not just the loop, for example "Reset_Handler > A > B > A".
    for (std::uint32_t a : stack) cycle += label(functions_.at(a)) + " > ";
    errors_.push_back("recursion: " + cycle + label(f));
    return std::nullopt;
  }
  if (!f.indirect.empty()) {
    errors_.push_back(label(f) + ": indirect branch '" + f.indirect.front() + "', its targets are not known");
    return std::nullopt;
  }
  auto own = frame(f);
  if (!own) return std::nullopt;

  stack.push_back(address);
  Depth best_call, best_tail;
  // A failed callee does not end the loops: the remaining ones are still visited so that their
  // errors are reported in the same run, and the path is popped before returning.
  bool ok = true;
  for (std::uint32_t c : f.calls) {
    auto d = visit(c, stack);
    if (!d) {
      ok = false;
      continue;
    }
    // The path test lets a callee of 0 bytes be chosen, so it still appears in the report. On a
    // tie the lower address stays, as the set is ordered.
    if (d->bytes > best_call.bytes || best_call.path.empty()) best_call = *d;
  }
  for (std::uint32_t c : f.tail_calls) {
    auto d = visit(c, stack);
    if (!d) {
      ok = false;
      continue;
    }
    if (d->bytes > best_tail.bytes || best_tail.path.empty()) best_tail = *d;
  }
  stack.pop_back();
  if (!ok) return std::nullopt;

  Depth out;
  // Calls stack on top of this frame, while a tail target replaces it. With a frame of 24, a
  // deepest call of 40 and a tail target of 70, the comparison is 64 against 70 and the tail wins;
  // with a tail target of 60 the result is 64.
  std::uint32_t with_call = *own + best_call.bytes;
  if (!best_tail.path.empty() && best_tail.bytes > with_call) {
    out.bytes = best_tail.bytes;
    out.path.push_back(label(f) + " (" + std::to_string(*own) + ", popped by a tail branch)");
    out.path.insert(out.path.end(), best_tail.path.begin(), best_tail.path.end());
  } else {
    out.bytes = with_call;
    out.path.push_back(label(f) + " (" + std::to_string(*own) + ")");
    out.path.insert(out.path.end(), best_call.path.begin(), best_call.path.end());
  }
  memo_[address] = out;
  return out;
}

// Compares the full demangled symbol, not the base name, so a C++ function with parameters must be
// given with its signature. Errors from earlier calls stay in errors_.
std::optional<Depth> Analysis::worst(const std::string &root) {
  for (const auto &[addr, f] : functions_) {
    if (std::find(f.symbols.begin(), f.symbols.end(), root) != f.symbols.end()) {
      std::vector<std::uint32_t> stack;
      return visit(addr, stack);
    }
  }
  errors_.push_back("no function named " + root + " in the image");
  return std::nullopt;
}

namespace {
// A call path as the report prints it. The names come from the image's symbols and the .su
// files, so their bytes are escaped as every message escapes them.
std::string join(const std::vector<std::string> &path) {
  std::string s;
  for (const std::string &p : path) s += (s.empty() ? "" : " > ") + linecam::cli::escape(p, 200);
  return s;
}
}  // namespace

Report camera_report(Analysis &analysis, const Budget &budget) {
  Report r;
  std::ostringstream out;
  // All four roots are evaluated before the check, so a failure report lists the errors of each
  // one.
  auto thread = analysis.worst("Reset_Handler");
  auto display = analysis.worst("Timer0B_Handler");
  auto button = analysis.worst("GPIOPortC_Handler");
  auto readout = analysis.worst("Timer0A_Handler");
  if (!thread || !display || !button || !readout) {
    out << "stack usage: the worst case cannot be bounded:\n";
    for (const std::string &e : analysis.errors()) out << "  " << linecam::cli::escape(e, 2000) << "\n";
    r.text = out.str();
    // Leaves total at 0, which image_report reads as "not bounded".
    return r;
  }
  // Handlers of equal priority do not preempt each other, so only the deeper one counts.
  const Depth &prio3 = display->bytes >= button->bytes ? *display : *button;
  // With the defaults this is 36 x 2 = 72 bytes.
  std::uint32_t frames = budget.exception_frame * static_cast<std::uint32_t>(budget.nested_interrupts);
  r.total = thread->bytes + prio3.bytes + readout->bytes + frames;
  const bool fits = r.total <= budget.stack_bytes;
  // Both limits are inclusive: a total equal to the limit passes.
  const bool meets_goal = budget.goal_bytes == 0 || r.total <= budget.goal_bytes;
  r.ok = fits && meets_goal;

  out << "Worst-case stack: thread level + one priority-3 handler + the readout + "
      << budget.nested_interrupts << " exception frames\n";
  out << "  thread level     " << thread->bytes << " bytes: " << join(thread->path) << "\n";
  out << "  priority 3       " << prio3.bytes << " bytes: " << join(prio3.path) << "\n";
  out << "    (display refresh " << display->bytes << ", button " << button->bytes << ")\n";
  out << "  readout (prio 2) " << readout->bytes << " bytes: " << join(readout->path) << "\n";
  out << "  exception frames " << frames << " bytes: " << budget.nested_interrupts << " x "
      << budget.exception_frame << "\n";
  out << "  total            " << r.total << " of " << budget.stack_bytes << " bytes ("
      << (r.ok ? std::to_string(budget.stack_bytes - r.total) + " spare)" : "OVER BY " +
                                                                            std::to_string(r.total - budget.stack_bytes) + ")")
      << "\n";
  if (budget.goal_bytes != 0) {
    out << "  goal             " << budget.goal_bytes << " bytes: "
        << (meets_goal ? "met" : "EXCEEDED BY " + std::to_string(r.total - budget.goal_bytes)) << "\n";
  }
  // Covers every function whose frame was computed in the four walks, not just those on the
  // printed paths.
  if (!analysis.from_prologue().empty()) {
    out << "  frames taken from the disassembled prologue (no .su line, or more than it says):";
    for (const std::string &n : analysis.from_prologue()) out << " " << linecam::cli::escape(n, 200);
    out << "\n";
  }
  r.text = out.str();
  return r;
}

namespace {

// The command goes through the shell, so its words must be quoted first. Standard output is
// appended to `output`, which may hold partial text when the program fails; success means an exit
// status of 0.
bool run_program(const std::string &command, std::string &output) {
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  return pclose(p) == 0;
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::optional<std::vector<std::string>> su_files(const std::string &elf, const std::string &su_dir,
                                                 std::string &error) {
  namespace fs = std::filesystem;
  const std::string dir = su_dir.empty() ? (fs::path(elf).parent_path() / "CMakeFiles" / "linecam.dir").string() : su_dir;
  if (!fs::is_directory(dir)) {
    error = "no .su directory " + linecam::cli::escape(dir, 200);
    return std::nullopt;
  }
  // Every directory under it must be readable: a .su file left out would leave a function
  // out of the worst case.
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  std::string last = dir;  // what the iterator goes into next, when it is a directory
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && it->path().extension() == ".su") files.push_back(it->path().string());
    // The next increment descends into this entry if it is a directory, so a failure there can be
    // reported with its name.
    last = it->is_directory(type_ec) ? it->path().string() : dir;
  }
  // A failed increment also ends the walk, so the error code is what tells a broken walk from a
  // complete one.
  if (ec) {
    error = "cannot read the directory " + linecam::cli::escape(last, 200) + " under --su-dir: " + ec.message();
    return std::nullopt;
  }
  // Without .su files, frame would fall back to prologue figures throughout, and those are only
  // lower bounds.
  if (files.empty()) {
    error = "no .su files under " + linecam::cli::escape(dir, 200) + " (is the image built with -fstack-usage?)";
    return std::nullopt;
  }
  // Directory order is unspecified. Sorting makes runs repeatable, including which name parse_su
  // keeps when two frames are equal.
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<Image> load_image(const std::string &elf, const std::vector<std::string> &su, const std::string &objdump,
                                std::string &error) {
  Image image;
  std::stringstream su_text;
  for (const std::string &path : su) {
    std::ifstream f(path);
    if (!f) {
      error = "cannot read " + linecam::cli::escape(path, 200) + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // Going through a string matters: inserting an empty file's rdbuf() would set failbit on
    // su_text and drop the files after it. The line feed keeps an unterminated last line from
    // running into the next file.
    su_text << std::string(std::istreambuf_iterator<char>(f), {}) << "\n";  // may be empty
    ++image.su_files;
  }
  std::string disassembly;
  // The symbol table text stays in the image because image_report searches it again for the stack
  // object.
  if (!run_program(shell_quoted(objdump) + " -d " + shell_quoted(elf), disassembly) ||
      !run_program(shell_quoted(objdump) + " -t " + shell_quoted(elf), image.symbols)) {
    error = linecam::cli::escape(objdump, 200) + " failed on " + linecam::cli::escape(elf, 200);
    return std::nullopt;
  }
  std::istringstream dis(disassembly), sym(image.symbols);
  image.functions = parse_objdump(dis, &sym);
  image.su = parse_su(su_text);
  return image;
}

std::optional<Image> load_image(const std::string &elf, const std::string &su_dir, const std::string &objdump,
                                std::string &error) {
  auto su = su_files(elf, su_dir, error);
  if (!su) return std::nullopt;
  return load_image(elf, *su, objdump, error);
}

std::optional<Report> image_report(const std::string &elf, const std::string &objdump, std::string &error,
                                   const std::string &stack_symbol) {
  auto image = load_image(elf, "", objdump, error);
  if (!image) return std::nullopt;
  std::istringstream sym(image->symbols);
  Budget budget;
  auto size = object_size(sym, stack_symbol);
  if (!size) {
    error = "no object " + stack_symbol + " in " + elf;
    return std::nullopt;
  }
  budget.stack_bytes = *size;
  Analysis analysis(std::move(image->functions), std::move(image->su));
  Report r = camera_report(analysis, budget);
  // A bounded total includes the exception frames, 72 bytes with the default budget, so 0 can only
  // come from the failure branch of camera_report. A report that is bounded but too large is still
  // returned, so callers must check ok.
  if (r.total == 0) {
    error = r.text;
    return std::nullopt;
  }
  return r;
}

}  // namespace stack_usage
