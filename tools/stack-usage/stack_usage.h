// Worst-case stack depth of the ARM image, from the compiler's per-function stack figures
// (-fstack-usage .su files) and the call graph of the linked image (bl/blx targets and tail
// branches in `objdump -d`).
//
// The camera's deepest nesting is thread level, one priority-3 handler above it and the
// readout above that, with one exception frame pushed by the core for each of the two
// interrupts. The figure checked against the stack is therefore
//   worst(Reset_Handler) + max(worst(Timer0B_Handler), worst(GPIOPortC_Handler))
//     + worst(Timer0A_Handler) + 2 x 32 bytes,
// where worst(f) is f's own frame plus the deepest of its calls, and a tail branch (the
// caller's frame already popped) counts the target alone.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace stack_usage {

// One function's frame from a .su line ("file:line:col:name<TAB>bytes<TAB>qualifiers").
struct SuEntry {
  std::string name;  // as the compiler wrote it
  std::uint32_t bytes = 0;
  bool unbounded = false;  // "dynamic" without "bounded": no static figure exists
};

// The identifier of a function, without return type, scope, parameters or clone suffix:
// "void {anonymous}::Foo(unsigned char)" and "(anonymous namespace)::Foo(unsigned char)
// [clone .constprop.0]" both give "Foo".
std::string base_name(const std::string &signature);

// .su lines keyed by base name; a name given more than once keeps its largest frame.
std::map<std::string, SuEntry> parse_su(std::istream &in);

struct Function {
  std::uint32_t address = 0;
  std::vector<std::string> symbols;          // every symbol at this address (demangled)
  std::set<std::uint32_t> calls;             // bl / blx <target>
  std::set<std::uint32_t> tail_calls;        // b <target> into another function
  std::vector<std::string> indirect;         // blx rN, bx rN (not lr), ...: unknown targets
  std::optional<std::uint32_t> prologue;     // push / sub sp bytes seen at the start
};

// The functions of `objdump -d` output, keyed by address, with the names of `objdump -t`
// output (if given) added to the functions at their addresses.
std::map<std::uint32_t, Function> parse_objdump(std::istream &disassembly, std::istream *symbols = nullptr);

// Size of a data object named `name` in `objdump -t` output.
std::optional<std::uint32_t> object_size(std::istream &symbols, const std::string &name);

struct Depth {
  std::uint32_t bytes = 0;
  std::vector<std::string> path;  // root first, each "name (frame)"
};

class Analysis {
 public:
  Analysis(std::map<std::uint32_t, Function> functions, std::map<std::string, SuEntry> su);

  // Worst case from the function named `root`; empty and an error if it cannot be bounded
  // (unknown root, recursion, an indirect call, a frame with no figure).
  std::optional<Depth> worst(const std::string &root);
  const std::vector<std::string> &errors() const { return errors_; }
  // Functions whose frame came from their prologue: no .su line names them, or their
  // prologue alone needs more than the .su line says.
  const std::set<std::string> &from_prologue() const { return from_prologue_; }

 private:
  std::optional<std::uint32_t> frame(const Function &f);
  std::optional<Depth> visit(std::uint32_t address, std::vector<std::uint32_t> &stack);
  std::string label(const Function &f) const;

  std::map<std::uint32_t, Function> functions_;
  std::map<std::string, SuEntry> su_;
  std::map<std::uint32_t, Depth> memo_;
  std::vector<std::string> errors_;
  std::set<std::string> from_prologue_;
};

// The whole report for the camera's nesting, and whether it fits.
struct Budget {
  std::uint32_t stack_bytes = 1024;
  // Eight words, and the word of padding the core adds when it aligns the frame to 8 bytes.
  std::uint32_t exception_frame = 36;
  int nested_interrupts = 2;
  std::uint32_t goal_bytes = 0;  // a tighter limit the worst case must also meet (0: none)
};

struct Report {
  bool ok = false;
  std::uint32_t total = 0;
  std::string text;
};

Report camera_report(Analysis &analysis, const Budget &budget);

// The inputs of an analysis of a linked image: every .su file under a directory and the
// image's disassembly and symbol table from `objdump` (run as a program).
struct Image {
  std::map<std::uint32_t, Function> functions;
  std::map<std::string, SuEntry> su;
  std::string symbols;  // `objdump -t` output
  int su_files = 0;
};

// The .su files under `su_dir` (default: the image's CMakeFiles/linecam.dir), sorted; nothing,
// and why in `error`, when there is no such directory, a directory under it cannot be read, or
// it holds none.
std::optional<std::vector<std::string>> su_files(const std::string &elf, const std::string &su_dir,
                                                 std::string &error);
// Reads the image and those .su files; on failure returns nothing and says why in `error`.
std::optional<Image> load_image(const std::string &elf, const std::vector<std::string> &su, const std::string &objdump,
                                std::string &error);
// The same, with the .su files found under `su_dir` as su_files finds them.
std::optional<Image> load_image(const std::string &elf, const std::string &su_dir, const std::string &objdump,
                                std::string &error);
// The worst case of an image as camera_report computes it, with the stack's size taken from
// the object `stack_symbol`; nothing (and `error`) if the image cannot be read or bounded.
std::optional<Report> image_report(const std::string &elf, const std::string &objdump, std::string &error,
                                   const std::string &stack_symbol = "StackMem");

}  // namespace stack_usage
