#include "sim/cpu/armv7m/elf_image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

// The few ELF32 structures needed, little-endian as the file has them.
struct Ehdr {
  unsigned char ident[16];
  std::uint16_t type, machine;
  std::uint32_t version, entry, phoff, shoff, flags;
  std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
  std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Shdr {
  std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Sym {
  std::uint32_t name, value, size;
  unsigned char info, other;
  std::uint16_t shndx;
};

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr unsigned char kSttNotype = 0, kSttObject = 1, kSttFunc = 2;

template <typename T>
T at(const std::vector<char> &file, std::size_t offset, const std::string &path) {
  if (offset + sizeof(T) > file.size()) throw std::runtime_error(path + ": truncated ELF file");
  T v;
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  if (std::filesystem::is_directory(path)) throw std::runtime_error(path + ": is a directory");
  // A FIFO would be waited on until a writer comes, perhaps for ever: an image is a file (a
  // device is read as far as the bound below, or, for the tools, standard input).
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket) {
    throw std::runtime_error(path + ": not a regular file (a FIFO or a socket); give the image as a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
  std::vector<char> file;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    file.insert(file.end(), chunk, chunk + in.gcount());
    if (file.size() > kMaxBytes) {
      throw std::runtime_error(path + ": larger than " + std::to_string(kMaxBytes) + " bytes: not an image of this board");
    }
  }
  if (in.bad()) throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
  return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<char> &file, const std::string &path) {
  auto eh = at<Ehdr>(file, 0, path);
  if (std::memcmp(eh.ident, "\x7f" "ELF", 4) != 0) throw std::runtime_error(path + ": not an ELF file");
  if (eh.ident[4] != 1 || eh.ident[5] != 1 || eh.machine != kEmArm) {
    throw std::runtime_error(path + ": not a 32-bit little-endian ARM executable");
  }
  // Every table the header describes must lie inside the file, with entries at least as large
  // as the structure read from them, before anything is read: a count times a size, both from
  // the header, bounds the work and the memory by the file's own size.
  auto table = [&](const char *what, std::uint32_t offset, std::uint16_t count, std::uint16_t entsize,
                   std::size_t needed) {
    if (count == 0) return;
    if (entsize < needed) {
      throw std::runtime_error(path + ": " + what + " entries of " + std::to_string(entsize) + " bytes (at least " +
                               std::to_string(needed) + ")");
    }
    if (std::uint64_t{offset} + std::uint64_t{count} * entsize > file.size()) {
      throw std::runtime_error(path + ": " + std::to_string(count) + " " + what + " entries beyond the end of the file");
    }
  };
  table("program header", eh.phoff, eh.phnum, eh.phentsize, sizeof(Phdr));
  table("section header", eh.shoff, eh.shnum, eh.shentsize, sizeof(Shdr));
  ElfImage img;
  img.path_ = path;
  img.entry_ = eh.entry;
  std::uint64_t loaded = 0;
  for (unsigned i = 0; i < eh.phnum; ++i) {
    auto ph = at<Phdr>(file, eh.phoff + std::size_t{i} * eh.phentsize, path);
    if (ph.type != kPtLoad || ph.filesz == 0) continue;
    if (std::size_t{ph.offset} + ph.filesz > file.size()) throw std::runtime_error(path + ": segment beyond the file");
    // Segments may share bytes of the file; all of them together are still bounded.
    loaded += ph.filesz;
    if (loaded > kMaxBytes) {
      throw std::runtime_error(path + ": loadable segments of more than " + std::to_string(kMaxBytes) +
                               " bytes in all: not an image of this board");
    }
    Segment s;
    s.load_address = ph.paddr;
    s.bytes.assign(file.begin() + ph.offset, file.begin() + ph.offset + ph.filesz);
    img.segments_.push_back(std::move(s));
  }
  if (img.segments_.empty()) throw std::runtime_error(path + ": no loadable segment");
  // An executable has one symbol table (the first is read; a second would only repeat work).
  for (unsigned i = 0; i < eh.shnum; ++i) {
    auto sh = at<Shdr>(file, eh.shoff + std::size_t{i} * eh.shentsize, path);
    if (sh.type != kShtSymtab) continue;
    if (sh.link >= eh.shnum) throw std::runtime_error(path + ": the symbol table's string table is no section");
    if (std::uint64_t{sh.offset} + sh.size > file.size()) throw std::runtime_error(path + ": symbol table beyond the file");
    auto strtab = at<Shdr>(file, eh.shoff + std::size_t{sh.link} * eh.shentsize, path);
    const std::uint64_t str_end = std::min<std::uint64_t>(std::uint64_t{strtab.offset} + strtab.size, file.size());
    for (std::uint32_t off = 0; off + sizeof(Sym) <= sh.size; off += sizeof(Sym)) {
      auto sym = at<Sym>(file, sh.offset + off, path);
      unsigned char type = sym.info & 0xF;
      // Objects, functions, and the linker script's plain symbols (section bounds).
      if ((type != kSttObject && type != kSttFunc && type != kSttNotype) || sym.shndx == 0) continue;
      std::uint64_t name_at = std::uint64_t{strtab.offset} + sym.name;
      if (name_at >= str_end) continue;
      const char *name = file.data() + name_at;
      ElfSymbol s;
      s.name = std::string(name, strnlen(name, static_cast<std::size_t>(str_end - name_at)));
      s.function = type == kSttFunc;
      s.value = s.function ? (sym.value & ~1u) : sym.value;
      s.size = sym.size;
      if (s.function) img.functions_[s.value] = s;
      img.by_name_.emplace(s.name, s);
    }
    break;
  }
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::string ElfImage::function_at(std::uint32_t address) const {
  auto it = functions_.upper_bound(address);
  if (it != functions_.begin()) {
    --it;
    if (address < it->second.value + (it->second.size == 0 ? 2 : it->second.size)) return it->second.name;
  }
  std::ostringstream os;
  os << "0x" << std::hex << address;
  return os.str();
}

}  // namespace sim
