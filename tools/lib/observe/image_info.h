// What the recorders need to know about the ARM image beyond its bytes: its functions (from
// the ELF symbol table, names demangled), the handler each exception vector points at, and the
// DWARF line table (which source line each instruction address belongs to). Read with
// elfutils' libelf and libdw, once, when a recorder is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace observe {

struct Function {
  std::uint32_t start = 0, end = 0;  // [start, end), the Thumb bit cleared
  std::string name;                  // demangled, without the parameter list: "ADC_InSeq3"
};

// One row range of the line table: the instructions in [start, end) come from `line` of
// `file` (an index into ImageInfo::files()).
struct LineRange {
  std::uint32_t start = 0, end = 0;
  int file = 0;
  int line = 0;
};

class ImageInfo {
 public:
  // Throws std::runtime_error naming the file when it cannot be read or is no ELF file. An
  // image without debug information has no line table (lines() is empty).
  static ImageInfo load(const std::string &path);

  const std::string &path() const { return path_; }
  // Sorted by start address; no two overlap (aliases of one address keep one name, the
  // strong symbol's).
  const std::vector<Function> &functions() const { return functions_; }
  // The index of the function whose code contains `address`, or -1.
  int function_at(std::uint32_t address) const;
  // The handler of exception `n` (1 reset .. 16 + IRQ): the function its vector points at,
  // or -1. Names such as "IntDefaultHandler" stand for every vector that shares the code.
  int handler(int exception) const;
  std::uint32_t initial_sp() const { return initial_sp_; }

  const std::vector<std::string> &files() const { return files_; }  // absolute paths
  // Sorted by start address; only code that the image holds (inside a function).
  const std::vector<LineRange> &lines() const { return lines_; }

 private:
  std::string path_;
  std::vector<Function> functions_;
  std::vector<int> handlers_;  // by exception number
  std::uint32_t initial_sp_ = 0;
  std::vector<std::string> files_;
  std::vector<LineRange> lines_;
};

// The files an image was compiled from, as its DWARF debug information names them: each
// compile unit's source (DW_AT_name, against DW_AT_comp_dir when relative) and the files of
// its line table (the headers whose code or declarations it holds), absolute, normalised and
// each once. Empty for an image without debug information; throws std::runtime_error naming
// the file when it cannot be read or is no ELF file.
std::vector<std::string> build_inputs(const std::string &path);

// "Timer0A_Handler" for a C++ symbol (its parameter list and namespaces' return types cut),
// the name itself when it is not mangled.
std::string short_name(const std::string &symbol);

}  // namespace observe
