// An ARM ELF executable as a flash programmer sees it: the bytes of its loadable segments at
// their load addresses, and its symbol table (for stop reports and for tests that read
// firmware variables by name).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <cstddef>
#include <vector>

namespace sim {

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  bool function = false;
};

class ElfImage {
 public:
  struct Segment {
    std::uint32_t load_address = 0;  // physical (load) address: where the bytes go in flash
    std::vector<std::uint8_t> bytes;
  };

  // Throws std::runtime_error naming the file and the reason when it is not a 32-bit
  // little-endian ARM executable.
  static ElfImage load(const std::string &path);
  // Bounded, so that a device that never ends (/dev/zero) cannot take the memory: the image of
  // a 64 KiB flash, with its debug information, is far smaller.
  static constexpr std::size_t kMaxBytes = 16u << 20;
  // The same from the file's bytes; `path` names them in messages ("standard input", say).
  static ElfImage parse(const std::vector<char> &file, const std::string &path);

  const std::string &path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment> &segments() const { return segments_; }
  std::optional<ElfSymbol> symbol(const std::string &name) const;
  // The function whose code contains `address`, or "0x...." when none does.
  std::string function_at(std::uint32_t address) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::map<std::string, ElfSymbol> by_name_;
  std::map<std::uint32_t, ElfSymbol> functions_;  // by start address (Thumb bit cleared)
};

}  // namespace sim
