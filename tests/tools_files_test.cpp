// The host tools' file layer (tools/common): one output writer, bounded input reads, and the check that no
// output is also an input or another output. (The tools themselves are driven through their
// binaries in hostile_io_test.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/temp_dir.h"
#include "tools/lib/cli.h"
#include "tools/lib/output.h"
#include "tools/linecam-sim/options.h"

namespace {

namespace fs = std::filesystem;
using linecam::cli::FileUse;
using linecam::OutputFile;

using linecam::test::slurp;
using linecam::test::TempDir;

// Counts direct children of the directory, hidden ones included, so a temporary left beside the
// target shows up as a second entry.
std::size_t entries(const TempDir &dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// Each block builds on the file the one before it left: created, abandoned, then replaced. Leaving
// a block runs the destructor, which without a commit() must discard what was written.
TEST(ToolsOutput, RegularFileIsReplacedWholeOrLeftAlone) {
  TempDir dir;
  const fs::path target = dir / "frames.csv";
  {
    OutputFile out(target.string(), "--csv");
    out.write("first\n");
    out.commit();
  }
  EXPECT_EQ(slurp(target), "first\n");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new file must show 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
  // 0640 differs from the 0644 a new file gets under the common umask 022, so the last mode check
  // can tell a kept mode from a fresh one.
  fs::permissions(target, static_cast<fs::perms>(0640));

  // Abandoned half way: the old file stays, no temporary is left behind.
  {
    OutputFile out(target.string(), "--csv");
    out.write("half a fi");
    EXPECT_EQ(slurp(target), "first\n") << "a reader sees the old file while the new one is written";
  }
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_EQ(entries(dir), 1u);
  {
    OutputFile out(target.string(), "--csv");
    out.write("second\n");
    out.commit();
  }
  EXPECT_EQ(slurp(target), "second\n");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0640)) << "a replaced file keeps its mode";

  const struct {
    fs::path path;
    const char *message;
  } bad[] = {
      {dir / "missing" / "frames.csv", "No such file or directory"},
      {dir / ".", "Is a directory"},
  };
  // The constructor itself has to throw, before any write, and its message must name both the
  // option and the system's reason.
  for (const auto &c : bad) {
    try {
      OutputFile out(c.path.string(), "--csv");
      ADD_FAILURE() << c.path << " was opened";
    } catch (const linecam::OutputError &e) {
      EXPECT_NE(std::string(e.what()).find("--csv: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ToolsOutput, DeviceAndSymbolicLinkAreWrittenInPlace) {
  TempDir dir;
  std::ofstream(dir / "real.csv") << "old";
  // The link's target is relative and resolves against the link's own directory, not the working
  // directory.
  fs::create_symlink("real.csv", dir / "link.csv");
  for (const fs::path &p : {fs::path("/dev/null"), dir / "link.csv"}) {
    OutputFile out(p.string(), "--csv");
    EXPECT_TRUE(out.in_place()) << p;
    out.write("new\n");
    out.commit();
  }
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  // Replacing by rename would have put a regular file where the link was; the link must survive
  // and the text must land in real.csv.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.csv")));
  EXPECT_EQ(slurp(dir / "real.csv"), "new\n");
}

TEST(ToolsInput, ReadsAreBoundedAndFaultsNamed) {
  TempDir dir;
  std::ofstream(dir / "small.txt") << "1 2 3";
  // The limit is inclusive: the file's five bytes pass with a limit of 5 and are refused with 4.
  EXPECT_EQ(linecam::cli::read_input((dir / "small.txt").string(), 5), "1 2 3");
  // /dev/zero has no end and reports no useful size, so its case finishes only if the reader stops
  // by counting bytes.
  const struct {
    std::string path;
    std::size_t limit;
    std::string message;
  } bad[] = {
      {(dir / "small.txt").string(), 4, "larger than 4 bytes"},
      {"/dev/zero", 65536, "larger than 65536 bytes"},
      {(dir / "").string(), 100, "is a directory"},
      {(dir / "none").string(), 100, "No such file or directory"},
  };
  for (const auto &c : bad) {
    try {
      linecam::cli::read_input(c.path, c.limit);
      ADD_FAILURE() << c.path << " was read";
    } catch (const linecam::BadValue &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// One escape for every message: exact (every byte read back by the tools' C escapes, so a
// literal backslash is told from an escaped byte), cut with "..." when asked, a quote escaped
// for text shown between quotes.
TEST(ToolsEscape, EveryByteIsShownAsTheEscapesReadItBack) {
  using linecam::cli::escape;
  EXPECT_EQ(escape("a\x1b[2J\n\xff"), "a\\x1b[2J\\n\\xff");
  // The input is four characters, backslash, x, 1 and b; the output has five, because the
  // backslash is doubled.
  EXPECT_EQ(escape("\\x1b"), "\\\\x1b") << "a backslash in the bytes is not an escape";
  EXPECT_EQ(escape(std::string(50, 'x'), 4), "xxxx...");
  EXPECT_EQ(escape("say \"hi\"\r", linecam::cli::kWhole, '"'), "say \\\"hi\\\"\\r");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string shown = escape(all);
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound, so this one
  // range test covers them too.
  for (char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c)) << " shown raw";
  EXPECT_EQ(linecam::parse_escapes(shown), all);
}

TEST(ToolsDistinct, AnOutputThatIsAlsoAnInputOrAnotherOutputIsRefused) {
  TempDir dir;
  std::ofstream(dir / "frame.txt") << "0";
  // Three more ways to reach frame.txt. A hard link has a path of its own that resolves to itself,
  // so comparing resolved paths would miss it. The directory sub must exist for "sub/.." to
  // resolve.
  fs::create_symlink("frame.txt", dir / "alias.txt");
  fs::create_hard_link(dir / "frame.txt", dir / "hard.txt");
  fs::create_directory(dir / "sub");
  const std::string f = (dir / "frame.txt").string();
  // The bool in a FileUse is true for an output. The test never creates a.vcd, so two outputs must
  // also clash when their file need not exist yet.
  const struct {
    const char *name;
    std::vector<FileUse> files;
    const char *message;  // nullptr: accepted
  } cases[] = {
      {"input as output", {{"--frame", f, false}, {"--vcd", f, true}}, "--frame and --vcd name the same file"},
      {"two outputs", {{"--vcd", "a.vcd", true}, {"--serial-log", "a.vcd", true}}, "two outputs"},
      {"through a link", {{"--frame", f, false}, {"--vcd", (dir / "alias.txt").string(), true}}, "same file"},
      {"a hard link", {{"--frame", f, false}, {"--vcd", (dir / "hard.txt").string(), true}}, "same file"},
      {"through ..", {{"--vcd", f, true}, {"--panel", (dir / "sub" / ".." / "frame.txt").string(), true}}, "same"},
      {"standard output twice", {{"--csv", "-", true}, {"--png", "-", true}}, "standard output"},
      {"two inputs", {{"--frame", f, false}, {"--scene-file", f, false}}, nullptr},
      {"standard input and output", {{"--frame", "-", false}, {"--vcd", "-", true}}, nullptr},
      {"/dev/null twice", {{"--vcd", "/dev/null", true}, {"--serial-log", "/dev/null", true}}, nullptr},
      {"different files", {{"--frame", f, false}, {"--vcd", (dir / "new.vcd").string(), true}}, nullptr},
  };
  for (const auto &c : cases) {
    try {
      linecam::cli::check_distinct(c.files);
      EXPECT_EQ(c.message, nullptr) << c.name << " was accepted";
    } catch (const linecam::UsageError &e) {
      // Must stop the test here: searching for a null message below would be undefined behaviour.
      ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
