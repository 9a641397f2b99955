// A directory of its own for a test's files, removed with everything in it at the end, and
// reading a whole file back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace linecam::test {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "linecam-test-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  // Writes `content` to `name` (with `perms` if given) and returns its path.
  std::string write(const std::string &name, const std::string &content,
                    std::filesystem::perms perms = std::filesystem::perms::none) const {
    std::ofstream(file(name), std::ios::binary) << content;
    if (perms != std::filesystem::perms::none) std::filesystem::permissions(file(name), perms);
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace linecam::test
