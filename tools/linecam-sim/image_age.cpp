/*
 * Compares the time of an image file with the times of the files it was built from. newer_inputs
 * gathers candidates from two sources, the image's debug information and the dependency files
 * beside it, and passes both through one filter that drops repeats, system headers and files whose
 * time cannot be read. What is left is sorted, and stale_image_warning words its message around
 * the first entry.
 */
#include "tools/linecam-sim/image_age.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "tools/lib/observe/image_info.h"

namespace linecam {
namespace fs = std::filesystem;

namespace {

// The prerequisites of a make-style dependency file ("target: dep dep \\\n dep ...").
std::vector<std::string> prerequisites(const fs::path &depfile) {
  // A file that cannot be opened gives an empty text and so an empty list.
  std::ifstream in(depfile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string word;
  bool after_colon = false;
  auto flush = [&] {
    if (word.empty()) return;
    // Words up to the one that ends in a colon are targets and are dropped: "a.o: b.c c.h" gives
    // b.c and c.h.
    if (!after_colon && word.back() == ':') {
      after_colon = true;  // the target
    } else if (after_colon) {
      out.push_back(word);
    }
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {  // an escaped space in a name
      word += ' ';
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      flush();
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // flush() comes before the reset below, as the word it ends may itself be the target and set
      // after_colon.
      flush();
      if (c == '\n') after_colon = false;  // a new rule (gcc's -MP adds empty ones)
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<NewerInput> newer_inputs(const fs::path &image) {
  std::error_code ec;
  const auto built = fs::last_write_time(image, ec);
  if (ec) return {};
  std::set<fs::path> seen;
  std::vector<NewerInput> newer;
  auto consider = [&](fs::path p) {
    p = p.lexically_normal();
    if (p.string().starts_with("/usr/") || !seen.insert(p).second) return;
    std::error_code tec;
    // This has an error code of its own: ec steers the directory walk that calls consider(), and a
    // missing input must not end that walk.
    const auto changed = fs::last_write_time(p, tec);
    if (tec || changed <= built) return;
    newer.push_back({p, std::chrono::duration<double>(changed - built).count()});
  };
  // What the image says it was compiled from.
  try {
    for (const std::string &input : observe::build_inputs(image.string())) consider(input);
  } catch (const std::exception &) {
    // Not readable as an ELF file here: the run reports that itself.
  }
  // What the build tree beside it says.
  const fs::path tree = image.parent_path().empty() ? fs::path(".") : image.parent_path();
  const fs::path cmake_files = tree / "CMakeFiles";
  if (fs::is_directory(cmake_files, ec)) {
    for (auto it = fs::recursive_directory_iterator(cmake_files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".d") continue;
      for (const std::string &dep : prerequisites(it->path())) {
        fs::path p(dep);
        // The build tree is the base of relative names: ../../app/main.cpp under build/target
        // becomes app/main.cpp once consider() has normalised it.
        if (p.is_relative()) p = tree / p;
        consider(p);
      }
    }
  }
  std::sort(newer.begin(), newer.end(), [](const NewerInput &a, const NewerInput &b) {
    return a.seconds_newer > b.seconds_newer || (a.seconds_newer == b.seconds_newer && a.path < b.path);
  });
  return newer;
}

std::string stale_image_warning(const fs::path &image) {
  const auto newer = newer_inputs(image);
  if (newer.empty()) return "";
  const double s = newer.front().seconds_newer;
  // The unit changes at two of the next one and fractions are cut: 119 s, then 2 min for 120 s;
  // 119 min, then 2 h for 7200 s.
  const std::string age = s < 120    ? std::to_string(static_cast<long>(s)) + " s"
                          : s < 7200 ? std::to_string(static_cast<long>(s / 60)) + " min"
                                     : std::to_string(static_cast<long>(s / 3600)) + " h";
  std::error_code ec;
  fs::path shown = fs::relative(newer.front().path, fs::current_path(), ec);
  if (ec || shown.empty() || shown.string().starts_with("..")) shown = newer.front().path;
  std::string w = image.string() + " is older than its sources: " + shown.string() + " changed " + age +
                  " after it was built";
  if (newer.size() > 1) w += " (and " + std::to_string(newer.size() - 1) + " more)";
  return w + "; it runs the old code until make target rebuilds it (make run CORE=arm does too)";
}

}  // namespace linecam
