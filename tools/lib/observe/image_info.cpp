/*
 * Reads an ELF image with libelf and libdw and turns it into lookup tables: functions by address,
 * exception handlers from the vector table, and address ranges mapped to source lines. The load
 * runs in a fixed order, because handlers and line rows are both resolved through function_at,
 * which needs the sorted function list first. A separate routine lists the source files named in
 * the debug information. Both entry points open the file through the same helper, which throws on
 * failure, and copy what they keep, so results outlive the ELF and DWARF handles.
 */
#include "tools/lib/observe/image_info.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace observe {

namespace {

// The file, the ELF handle and the DWARF session, closed in reverse order.
struct ElfFile {
  // Each handle is released only if it was opened, so a throw halfway through opening still cleans
  // up. Pass this by reference: a copy's destructor would release the same handles again.
  int fd = -1;
  Elf *elf = nullptr;
  Dwarf *dwarf = nullptr;
  ~ElfFile() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
};

// Opens path's ELF for reading into f; throws with the path when it is not one.
void open_elf(ElfFile &f, const std::string &path) {
  // libelf requires this version call before elf_begin.
  elf_version(EV_CURRENT);
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw std::runtime_error(path + ": cannot open");
  f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
  // elf_begin can succeed on a file of another kind, so the kind is checked as well.
  if (f.elf == nullptr || elf_kind(f.elf) != ELF_K_ELF) throw std::runtime_error(path + ": not an ELF file");
}

// The demangler returns a malloc'ed buffer, hence free as the deleter. A name it rejects, such as
// a plain C symbol, comes back unchanged.
std::string demangle(const char *name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

// Scans backwards so that nested parentheses in the parameters balance out, and drops whatever
// follows the list too: "ns::(anonymous namespace)::draw(int) const" becomes "ns::draw".
std::string short_name(const std::string &symbol) {
  std::string s = demangle(symbol.c_str());
  // Cut the parameter list: the last top-level '(' (a name such as "operator()" keeps its own).
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      // A '(' directly after "operator" belongs to the name. In "operator()(int)" the scan meets
      // the parameter list first, at index 10, and cuts there, leaving "operator()".
      if (i > 0 && s.compare(0, i, "operator") != 0 && !(i >= 8 && s.compare(i - 8, 8, "operator") == 0)) {
        s.resize(i);
      }
      break;
    }
  }
  // Names in an anonymous namespace read as they are written in their file.
  const std::string anon = "(anonymous namespace)::";
  for (std::size_t at; (at = s.find(anon)) != std::string::npos;) s.erase(at, anon.size());
  return s;
}

ImageInfo ImageInfo::load(const std::string &path) {
  ImageInfo info;
  info.path_ = path;
  ElfFile f;
  open_elf(f, path);

  // Functions from the symbol table; a weak alias gives way to a strong name at its address.
  struct Sym {
    std::uint32_t size;
    std::string name;
    bool weak;
  };
  std::map<std::uint32_t, Sym> by_start;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> loaded;  // for the vectors
  Elf_Scn *scn = nullptr;
  while ((scn = elf_nextscn(f.elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) continue;
    // Debug sections also have address 0 but are not allocated, so the flag keeps them out. Eight
    // bytes are the least that hold a stack pointer and one vector.
    if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_addr == 0) {
      Elf_Data *d = elf_getdata(scn, nullptr);
      if (d != nullptr && d->d_buf != nullptr && d->d_size >= 8) {
        const auto *b = static_cast<const std::uint8_t *>(d->d_buf);
        loaded.emplace_back(static_cast<std::uint32_t>(sh.sh_addr), std::vector<std::uint8_t>(b, b + d->d_size));
      }
    }
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data *d = elf_getdata(scn, nullptr);
    if (d == nullptr || sh.sh_entsize == 0) continue;
    const std::size_t n = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < n; ++i) {
      GElf_Sym s;
      if (gelf_getsym(d, static_cast<int>(i), &s) == nullptr) continue;
      // Symbols without a size cover no range, and undefined ones have no code here.
      if (GELF_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0 || s.st_shndx == SHN_UNDEF) continue;
      const char *name = elf_strptr(f.elf, sh.sh_link, s.st_name);
      if (name == nullptr) continue;
      // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part of the
      // address: 0x101 means code at 0x100.
      const auto start = static_cast<std::uint32_t>(s.st_value & ~1ull);
      const bool weak = GELF_ST_BIND(s.st_info) == STB_WEAK;
      auto it = by_start.find(start);
      // Between two names of equal strength the first one read stays.
      if (it == by_start.end() || (it->second.weak && !weak)) {
        by_start[start] = {static_cast<std::uint32_t>(s.st_size), short_name(name), weak};
      }
    }
  }
  // The map iterates by address, so functions_ ends up sorted and free of overlaps, as the binary
  // search in function_at requires. After [0x100, 0x140), a start of 0x120 is dropped and one of
  // 0x140 is kept.
  for (const auto &[start, s] : by_start) {
    if (!info.functions_.empty() && start < info.functions_.back().end) continue;  // overlap: the first keeps it
    info.functions_.push_back({start, start + s.size, s.name});
  }

  // The vector table at address 0: the initial stack pointer, then one handler per exception.
  for (const auto &section : loaded) {
    if (section.first != 0) continue;
    const std::vector<std::uint8_t> &bytes = section.second;
    // Assembles a little-endian word: bytes 00 50 00 20 give 0x20005000. The top byte is cast
    // before its shift so that it cannot overflow a signed int.
    auto word = [&bytes](std::size_t i) {
      return static_cast<std::uint32_t>(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                                        static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    };
    info.initial_sp_ = word(0);
    // Bounded by the section's size too, so a short section is not read past its end.
    const std::size_t n = std::min<std::size_t>(bytes.size() / 4, 16 + 64);
    info.handlers_.assign(n, -1);
    // Entry 0 stays -1 because that word is the stack pointer. Vectors carry the Thumb bit,
    // cleared here to match the function starts; a vector that hits no known function also gives
    // -1.
    for (std::size_t e = 1; e < n; ++e) info.handlers_[e] = info.function_at(word(e) & ~1u);
  }

  // The line table, through libdw. Rows outside every function belong to code the linker
  // dropped (its addresses restart at 0): they are left out.
  f.dwarf = dwarf_begin_elf(f.elf, DWARF_C_READ, nullptr);
  // Functions and handlers are already filled in at this point, so an image without debug
  // information still resolves addresses to names.
  if (f.dwarf == nullptr) return info;  // no debug information
  // Shared by all units, so a header included from several of them gets a single index in files_.
  std::map<std::string, int> file_index;
  Dwarf_CU *cu = nullptr;
  Dwarf_Die cudie;
  while (dwarf_get_units(f.dwarf, cu, &cu, nullptr, nullptr, &cudie, nullptr) == 0) {
    Dwarf_Lines *lines = nullptr;
    std::size_t nlines = 0;
    if (dwarf_getsrclines(&cudie, &lines, &nlines) != 0) continue;
    // A row covers the addresses up to the next row's, so rows are taken in pairs and the last one
    // only serves as an end. Rows at 0x100 and 0x106 yield the range [0x100, 0x106).
    for (std::size_t i = 0; i + 1 < nlines; ++i) {
      Dwarf_Line *row = dwarf_onesrcline(lines, i);
      Dwarf_Line *next = dwarf_onesrcline(lines, i + 1);
      bool end_seq = false;
      dwarf_lineendsequence(row, &end_seq);
      // An end-of-sequence row marks the first address past the code; pairing it with the next
      // sequence's start would invent a range.
      if (end_seq) continue;
      Dwarf_Addr a = 0, b = 0;
      int lineno = 0;
      if (dwarf_lineaddr(row, &a) != 0 || dwarf_lineaddr(next, &b) != 0 || dwarf_lineno(row, &lineno) != 0) continue;
      if (b <= a || lineno <= 0) continue;
      const int fn = info.function_at(static_cast<std::uint32_t>(a));
      if (fn < 0) continue;
      const char *src = dwarf_linesrc(row, nullptr, nullptr);
      if (src == nullptr) continue;
      std::string file = std::filesystem::path(src).lexically_normal().string();
      auto [it, added] = file_index.try_emplace(file, static_cast<int>(info.files_.size()));
      if (added) info.files_.push_back(file);
      info.lines_.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), it->second, lineno});
    }
  }
  // Units arrive in their own order, so the ranges are put in address order across the whole
  // image.
  std::sort(info.lines_.begin(), info.lines_.end(),
            [](const LineRange &x, const LineRange &y) { return x.start < y.start; });
  return info;
}

// Returns each path once, in order of first appearance; without debug information the list is
// empty, while a file that cannot be opened or is not ELF throws.
std::vector<std::string> build_inputs(const std::string &path) {
  namespace fs = std::filesystem;
  ElfFile f;
  open_elf(f, path);
  f.dwarf = dwarf_begin_elf(f.elf, DWARF_C_READ, nullptr);
  if (f.dwarf == nullptr) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Relative names are resolved against the unit's compilation directory and normalized before the
  // duplicate check: "../src/a.c" in "/w/build" becomes "/w/src/a.c". The file system is not
  // consulted, so a listed file need not exist.
  auto add = [&](const char *name, const fs::path &dir) {
    if (name == nullptr || *name == '\0') return;
    fs::path p(name);
    if (p.is_relative()) p = dir / p;
    std::string s = p.lexically_normal().string();
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  Dwarf_CU *cu = nullptr;
  Dwarf_Die cudie;
  while (dwarf_get_units(f.dwarf, cu, &cu, nullptr, nullptr, &cudie, nullptr) == 0) {
    Dwarf_Attribute attr;
    const char *comp_dir = dwarf_formstring(dwarf_attr(&cudie, DW_AT_comp_dir, &attr));
    const fs::path dir = comp_dir != nullptr ? fs::path(comp_dir) : fs::path();
    // Added before the file table is read, so a unit without one still contributes its main
    // source.
    add(dwarf_diename(&cudie), dir);
    Dwarf_Files *files = nullptr;
    std::size_t nfiles = 0;
    if (dwarf_getsrcfiles(&cudie, &files, &nfiles) != 0) continue;
    for (std::size_t i = 0; i < nfiles; ++i) add(dwarf_filesrc(files, i, nullptr, nullptr), dir);
  }
  return out;
}

// Finds the first function starting after the address and steps back one. The end is exclusive:
// with [0x100, 0x140) and [0x150, 0x160), address 0x144 falls in the gap and gives -1.
int ImageInfo::function_at(std::uint32_t address) const {
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](std::uint32_t a, const Function &f) { return a < f.start; });
  if (it == functions_.begin()) return -1;
  --it;
  return address < it->end ? static_cast<int>(it - functions_.begin()) : -1;
}

// The result is an index into the function list; -1 covers numbers outside the table as well as
// entries without a known function, so callers must check before indexing.
int ImageInfo::handler(int exception) const {
  if (exception < 0 || static_cast<std::size_t>(exception) >= handlers_.size()) return -1;
  return handlers_[static_cast<std::size_t>(exception)];
}

}  // namespace observe
