// Small ARM ELF executables made in memory, for tests of the image loader and the Cortex-M3
// core on images no toolchain would write: loadable segments at chosen addresses, a symbol
// table, and the header's fields patched afterwards (hostile counts and sizes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace linecam::test {

struct ElfSymbolSpec {
  std::string name;
  std::uint32_t value = 0, size = 0;
  bool function = true;
};

// Header offsets of the fields tests patch.
inline constexpr std::size_t kElfPhentsize = 42, kElfPhnum = 44, kElfShentsize = 46, kElfShnum = 48;

// Ehdr, one program header per segment, the segments' bytes, the symbol table and its
// strings, and three section headers (null, .symtab, .strtab).
inline std::string make_elf(const std::vector<std::pair<std::uint32_t, std::string>> &segments,
                            const std::vector<ElfSymbolSpec> &symbols = {}) {
  std::string f(52, '\0');
  auto put16 = [&f](std::size_t at, std::uint32_t v) {
    f[at] = static_cast<char>(v & 0xFF);
    f[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  auto add32 = [&](std::uint32_t v) {
    f.append(4, '\0');
    put32(f.size() - 4, v);
  };
  std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
  put16(16, 2);   // ET_EXEC
  put16(18, 40);  // EM_ARM
  put32(20, 1);
  put32(24, segments.empty() ? 0 : segments[0].first);
  put32(28, 52);  // phoff
  put16(40, 52);
  put16(kElfPhentsize, 32);
  put16(kElfPhnum, static_cast<std::uint32_t>(segments.size()));
  const std::size_t ph = f.size();
  f.append(32 * segments.size(), '\0');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t at = ph + 32 * i;
    put32(at, 1);  // PT_LOAD
    put32(at + 4, static_cast<std::uint32_t>(f.size()));
    put32(at + 8, segments[i].first);
    put32(at + 12, segments[i].first);
    put32(at + 16, static_cast<std::uint32_t>(segments[i].second.size()));
    put32(at + 20, static_cast<std::uint32_t>(segments[i].second.size()));
    put32(at + 24, 5);
    f += segments[i].second;
  }
  while (f.size() % 4 != 0) f += '\0';
  std::string strtab(1, '\0');
  const std::size_t symtab_at = f.size();
  f.append(16, '\0');  // the null symbol
  for (const ElfSymbolSpec &s : symbols) {
    add32(static_cast<std::uint32_t>(strtab.size()));
    strtab += s.name + '\0';
    add32(s.value | (s.function ? 1u : 0u));
    add32(s.size);
    f += static_cast<char>(0x10 | (s.function ? 2 : 1));  // global, FUNC / OBJECT
    f += '\0';
    f += '\x01';  // section 1
    f += '\0';
  }
  const std::size_t symtab_size = f.size() - symtab_at;
  const std::size_t strtab_at = f.size();
  f += strtab;
  while (f.size() % 4 != 0) f += '\0';
  const std::size_t sh = f.size();
  f.append(40 * 3, '\0');
  put32(sh + 40 + 4, 2);  // SHT_SYMTAB
  put32(sh + 40 + 16, static_cast<std::uint32_t>(symtab_at));
  put32(sh + 40 + 20, static_cast<std::uint32_t>(symtab_size));
  put32(sh + 40 + 24, 2);  // link: the string table
  put32(sh + 40 + 36, 16);
  put32(sh + 80 + 4, 3);  // SHT_STRTAB
  put32(sh + 80 + 16, static_cast<std::uint32_t>(strtab_at));
  put32(sh + 80 + 20, static_cast<std::uint32_t>(strtab.size()));
  put32(32, static_cast<std::uint32_t>(sh));  // shoff
  put16(kElfShentsize, 40);
  put16(kElfShnum, 3);
  return f;
}

inline void patch16(std::string &elf, std::size_t at, std::uint16_t v) {
  elf[at] = static_cast<char>(v & 0xFF);
  elf[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace linecam::test
