// linecam-grab: the dump parser and its framing, the output files, the command line, and
// capture sessions against a scripted device on a pty, a silent pty and the simulator.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"
#include "tools/lib/dump.h"
#include "tools/linecam-grab/grab.h"
#include "tools/linecam-grab/output.h"
#include "tools/linecam-grab/port.h"
#include "tools/lib/profile.h"

// Tests the capture tool from the inside out. Frames become reference bytes through format_dump;
// the tests then damage, cut or replay those bytes and expect parse_dump, dump_extent or grab_main
// to return the same samples or name the first fault. Session tests run grab_main in this process
// with string streams, while PtyPair supplies the line and ScriptedCamera answers CRs from its own
// thread. The end-to-end tests start the real simulator, wait for its pty link and skip themselves
// if a program is not built. The device side has to exist before the client opens the port.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace linecam::grab;
using namespace std::chrono_literals;

// The frame of the worked example: 1000, 600, 120, then zeros.
Frame example_frame() {
  Frame f{};
  f[0] = 1000;
  f[1] = 600;
  f[2] = 120;
  return f;
}

// Offsets in the example's dump: "1000\t600\t120" then 125 x "\t0", the separator, the chart.
constexpr std::size_t kChartAt = 266;
// Byte offset of a chart cell in the example's dump. Rows count from 1 at the top and columns from
// 0; a row takes 130 bytes, 128 cells and then CR at column 128 and LF at column 129. So cell(2,
// 0) is 266 + 130 = 396. It fits dumps whose number line is 262 bytes long; for others the result
// must be rebased on the real start of the chart.
constexpr std::size_t cell(int row, int column) {
  return kChartAt + static_cast<std::size_t>(row - 1) * 130 + static_cast<std::size_t>(column);
}

// The prompt brings its own leading CR LF, so a complete dump is followed by the CR LF of row 8
// and then a second one. When rows are missing, that second CR LF is where the dump has to end.
const std::string kPromptLine = "\r\nPress ENTER to display most recent data from the buffer.\r\n";
const std::string kBanner = "\r\n\r\nBrexovantur Test Program";

using linecam::test::slurp;
using linecam::test::TempDir;

// Splits at LF. A final LF adds no empty line, so a CSV with a header and two frames counts as 3
// lines. A CR would stay in the text, and empty input gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The 128 values of a CSV data line (after the time column).
std::string values_of(const std::string &csv_line) { return csv_line.substr(csv_line.find(',') + 1); }
// Builds the expected text on its own instead of calling the tool's CSV formatter, so a mistake
// there cannot cancel itself out in the comparison. The comma goes before every value but the
// first.
std::string csv_values(const Frame &f) {
  std::string s;
  for (std::size_t p = 0; p < f.size(); ++p) s += (p ? "," : "") + std::to_string(f[p]);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Wire format and parser

TEST(GrabDump, WorkedExampleIsByteExactAndParsesBack) {
  // The size adds up from 262 bytes of number line (135 digits and 127 TABs), 4 bytes of separator
  // and 8 x 130 bytes of chart.
  const std::string d = format_dump(example_frame());
  ASSERT_EQ(d.size(), 1306u);
  std::string numbers = "1000\t600\t120";
  for (int i = 0; i < 125; ++i) numbers += "\t0";
  EXPECT_EQ(d.substr(0, kChartAt), numbers + "\r\n\r\n");
  const std::string blanks(125, ' ');
  for (int row = 1; row <= 8; ++row) {
    // Pixel 0 (1000) is above the top threshold of 909, so it is marked in all 8 rows. Pixel 1
    // (600) passes 568 but not 682, so its marks begin in row 4. Pixel 2 (120) passes 113 alone
    // and shows up in row 8.
    const std::string marks = row <= 3 ? "*  " : row <= 7 ? "** " : "***";
    EXPECT_EQ(d.substr(cell(row, 0), 130), marks + blanks + "\r\n") << "row " << row;
  }
  const DumpResult r = parse_dump(d);
  ASSERT_TRUE(r.ok()) << r.error->what;
  EXPECT_EQ(*r.frame, example_frame());
}

// One pixel's column of the chart, top row first, for samples around the row thresholds.
TEST(GrabDump, ChartColumnFollowsStrictRowThresholds) {
  // A cell is marked when the sample is greater than the row's threshold, not when it equals it,
  // so the samples sit in pairs on the limits: 113 leaves the column empty and 114 marks the
  // bottom row, 568 gives 4 marks and 569 gives 5, 909 gives 7 and 910 fills the column. 910 and
  // 1023 draw the same column; the number line tells them apart.
  const struct {
    std::uint16_t sample;
    const char *column;
  } cases[] = {
      {0, "        "},    {113, "        "}, {114, "       *"}, {568, "    ****"},
      {569, "   *****"},  {909, " *******"}, {910, "********"}, {1023, "********"},
  };
  for (const auto &c : cases) {
    Frame f{};
    f[77] = c.sample;
    const std::string d = format_dump(f);
    // The number line's length depends on the sample, so the chart's start is searched for here:
    // it is byte 259 for sample 0 and byte 262 for 1023. Subtracting kChartAt below turns the
    // offset from cell() into one relative to the chart.
    const std::size_t chart = d.find("\r\n\r\n") + 4;
    std::string column;
    for (int row = 1; row <= 8; ++row) column += d[chart + cell(row, 77) - kChartAt];
    EXPECT_EQ(column, c.column) << "sample " << c.sample;
    const DumpResult r = parse_dump(d);
    ASSERT_TRUE(r.ok()) << "sample " << c.sample << ": " << r.error->what;
    EXPECT_EQ((*r.frame)[77], c.sample);
  }
}

// Four digits in all 128 numbers make the longest valid number line: 512 digits and 127 TABs, 639
// bytes. With 4 bytes of separator and 1040 of chart that is 1683. kMaxDumpBytes has to follow if
// the frame size or the full scale changes, because dump_extent cuts endless input at that length.
TEST(GrabDump, LongestFrameIsTheLargestDump) {
  Frame f;
  f.fill(1023);
  const std::string d = format_dump(f);
  EXPECT_EQ(d.size(), kMaxDumpBytes);
  const DumpResult r = parse_dump(d);
  ASSERT_TRUE(r.ok()) << r.error->what;
  EXPECT_EQ(*r.frame, f);
}

// The example's dump with one change: the first fault is reported where it is detected.
TEST(GrabDump, CorruptedDumpIsRejectedWithItsLocation) {
  // Row 0 stands for the number line and the separator, 1 to 8 for the chart rows and 9 for what
  // comes after the chart. Column is the pixel index, or -1 where the fault belongs to no pixel,
  // as in the separator or at the LF of a row. Column 128 marks a cell beyond the last one, found
  // where the row's CR should be.
  struct Case {
    const char *name;
    std::size_t at;         // where to change
    std::size_t erase;      // bytes removed there
    std::string insert;     // bytes put in their place
    std::size_t offset;     // expected location
    int row, column;
    const char *what;       // part of the expected message
  };
  // The expected offset can differ from the byte that was changed. Turning 600 into 700 at byte 5
  // leaves a valid number line, so the fault appears in chart row 3, whose threshold is 682: pixel
  // 1 should be marked there and is blank, at byte 266 + 260 + 1 = 527. Turning 1000 into 1900 at
  // byte 1 is reported at byte 0, where that number starts.
  const Case cases[] = {
      {"digit to letter", 9, 1, "x", 9, 0, 2, "expected a digit of pixel 2, got 'x'"},
      {"digit crosses a threshold", 5, 1, "7", cell(3, 1), 3, 1,
       "' ' but pixel 1 is 700 (byte 5), above the row threshold 682"},
      {"digit makes a leading zero", 0, 1, "0", 0, 0, 0, "leading zero"},
      {"digit above full scale", 1, 1, "9", 0, 0, 0, "pixel 0 is 1900, above 1023"},
      {"TAB to blank", 4, 1, " ", 4, 0, 1, "expected TAB before pixel 1, got ' '"},
      {"TAB to digit", 4, 1, "5", 4, 0, 0, "pixel 0 has more than 4 digits"},
      {"mark to blank", cell(1, 0), 1, " ", cell(1, 0), 1, 0,
       "' ' but pixel 0 is 1000 (byte 0), above the row threshold 909"},
      {"blank to mark", cell(8, 3), 1, "*", cell(8, 3), 8, 3,
       "'*' but pixel 3 is 0 (byte 13), not above the row threshold 113"},
      {"cell to other byte", cell(4, 100), 1, "#", cell(4, 100), 4, 100, "expected '*' or ' ' in the chart, got '#'"},
      {"separator CR to LF", 262, 1, "\n", 262, 0, -1, "expected CR LF CR LF after the 128th number, got LF"},
      {"row end CR to blank", cell(5, 128), 1, " ", cell(5, 128), 5, 128, "chart row 5 is longer than 128"},
      {"row end LF to CR", cell(2, 129), 1, "\r", cell(2, 129), 2, -1, "expected CR LF at the end of chart row 2"},
      {"129 numbers", 262, 0, "\t0", 262, 0, -1, "more than 128 numbers"},
      {"127 numbers", 260, 2, "", 260, 0, 127, "number line ends after 127 numbers"},
      {"last byte missing", 1305, 1, "", 1305, 8, -1, "dump ends at the end of chart row 8"},
      {"row cut short", cell(6, 50), 78, "", cell(6, 50), 6, 50, "chart row 6 ends after 50 characters"},
      {"byte after the chart", 1306, 0, "x", 1306, 9, -1, "1 unexpected bytes after the chart"},
      {"nothing at all", 0, 1306, "", 0, 0, 0, "dump ends before the number of pixel 0"},
  };
  for (const Case &c : cases) {
    std::string d = format_dump(example_frame());
    // One replace does all three kinds of damage: erase 1 with a new byte changes it, erase 0
    // inserts, and an empty insert deletes. The expected offsets are positions in the changed
    // text.
    d.replace(c.at, c.erase, c.insert);
    const DumpResult r = parse_dump(d);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->offset, c.offset) << c.name;
    EXPECT_EQ(r.error->row, c.row) << c.name;
    EXPECT_EQ(r.error->column, c.column) << c.name;
    EXPECT_NE(r.error->what.find(c.what), std::string::npos) << c.name << ": " << r.error->what;
  }
}

TEST(GrabDump, LocationReadsAsBytePartRowAndColumn) {
  // The same row and column lie at different bytes in different dumps, because the number line
  // varies in length. Row 3, column 17 is byte 543 in the example, and byte 901 when the chart
  // starts at 624.
  EXPECT_EQ(describe_location({901, 3, 17, ""}), "byte 901, chart row 3, column 17");
  EXPECT_EQ(describe_location({83, 0, 17, ""}), "byte 83, number line, pixel 17");
  EXPECT_EQ(describe_location({262, 0, -1, ""}), "byte 262, separator");
  EXPECT_EQ(describe_location({395, 1, -1, ""}), "byte 395, chart row 1, row end");
  EXPECT_EQ(describe_location({1306, 9, -1, ""}), "byte 1306, after the chart");
}

// ---------------------------------------------------------------------------------------------
// Framing in the received stream

TEST(GrabFraming, DumpEndsAfterItsLastRowAndNotBefore) {
  const std::string d = format_dump(example_frame());
  const std::string stream = kBanner + kPromptLine;
  const auto prompt_end = find_prompt(stream);
  ASSERT_TRUE(prompt_end.has_value());
  EXPECT_EQ(*prompt_end, stream.size());
  // The result above is the offset just past the prompt's LF. A prompt that still lacks its LF
  // must not count as found, or the late LF would be taken for the first byte of the dump.
  EXPECT_FALSE(find_prompt(stream.substr(0, stream.size() - 1)).has_value()) << "prompt line without its LF";

  // Arriving a byte at a time: no premature end, whatever the split.
  for (std::size_t n = 0; n < d.size(); ++n)
    ASSERT_FALSE(dump_extent(d.substr(0, n)).has_value()) << "ended after " << n << " bytes";
  EXPECT_EQ(dump_extent(d), d.size());
  // Bytes after row 8 do not lengthen the dump, so a prompt that arrives in the same read stays
  // out of it.
  EXPECT_EQ(dump_extent(d + kPromptLine), d.size());
}

TEST(GrabFraming, ShortDumpEndsWhereTheNextPromptStarts) {
  const std::string d = format_dump(example_frame());
  // Rows 1 to 5 remain, 266 + 5 x 130 = 916 bytes, and the cut falls on a row boundary. The extent
  // must stop before the prompt's leading CR LF, so that those two bytes are not parsed as part of
  // row 6.
  const std::string short_dump = d.substr(0, cell(6, 0));  // rows 6..8 lost
  EXPECT_EQ(dump_extent(short_dump + kPromptLine), short_dump.size());
  // With the CR LF CR LF gone there is no mark from which to count eight rows, so here too the
  // following prompt has to end the dump.
  const std::string no_separator = d.substr(0, 262) + d.substr(266);
  EXPECT_EQ(dump_extent(no_separator + kPromptLine), no_separator.size());
  // Endless noise is cut at the longest valid dump.
  const std::string noise(kMaxDumpBytes + 100, '7');
  EXPECT_EQ(dump_extent(noise), kMaxDumpBytes);
}

// ---------------------------------------------------------------------------------------------
// Output files and statistics

TEST(GrabOutput, CsvHasHeaderThenTimeAndValuesPerFrame) {
  // These milliseconds after the epoch are 2024-05-01 12:00:00.123 UTC, so the row shows that the
  // fraction is kept. Adding 1500 ms must carry into the seconds and give 12:00:01.623.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
  Frame second{};
  second.fill(1023);
  const std::string csv = format_csv({{t, example_frame()}, {t + 1500ms, second}});
  const auto lines = lines_of(csv);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 14), "time,p0,p1,p2,");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 10), ",p126,p127");
  EXPECT_EQ(lines[1], "2024-05-01T12:00:00.123Z," + csv_values(example_frame()));
  EXPECT_EQ(lines[2], "2024-05-01T12:00:01.623Z," + csv_values(second));
}

// A saved dark or reference frame reads back as it was written; any of the tool's CSVs (with
// notes, several rows: their mean) loads; a file that is not one is named where it fails.
TEST(GrabOutput, SavedFramesReadBackAndBadOnesAreNamed) {
  Profile p(kPixels);
  // The values run from 0.5 to 921.25 in steps of 7.25, so they have fractions that a raw frame of
  // whole samples lacks. The tolerance of 0.005 below leaves room for rounding to two decimals in
  // the file.
  for (int i = 0; i < kPixels; ++i) p[static_cast<std::size_t>(i)] = i * 7.25 + 0.5;
  std::string error;
  const auto back = parse_profile_csv(format_profile_csv(p, "2027-01-03T10:00:00.000Z", {"a note", "another"}), error);
  ASSERT_TRUE(back.has_value()) << error;
  for (int i = 0; i < kPixels; ++i) EXPECT_NEAR((*back)[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(i)], 0.005);

  Frame a, b;
  a.fill(100);
  b.fill(300);
  // Rows of 100 and 300 must average to 200, and the note line before the header must be passed
  // over. The time points are left at their default because the mean concerns the pixel columns.
  const auto mean = parse_profile_csv(format_csv({{{}, a}, {{}, b}}, {"linecam-grab export"}), error);
  ASSERT_TRUE(mean.has_value()) << error;
  EXPECT_DOUBLE_EQ((*mean)[0], 200.0);

  const std::string header = format_csv_header();
  const std::string row = format_csv_row({{}, a});
  const struct {
    std::string text;
    const char *message;
  } bad[] = {
      {"", "no header"},
      {header, "no frame after the header"},
      {"time,p0,p1\n", "line 1: 3 fields"},
      {"time" + std::string(128, ',') + "\n", "line 1: not the header"},
      {header + row.substr(0, row.size() - 4) + "x12\n", "line 2, p127: 'x12' is not a number"},
      {header + row.substr(0, row.size() - 4) + "-1\n", "line 2, p127: '-1' is not a number"},
      {"# note\n" + header + row.substr(0, row.rfind(',')) + "\n", "line 3: 128 fields"},
  };
  for (const auto &c : bad) {
    error.clear();
    EXPECT_FALSE(parse_profile_csv(c.text, error).has_value()) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(GrabOutput, StatsGiveFirstExtremePixelAndMean) {
  Frame f;
  f.fill(500);
  f[3] = 20;
  f[90] = 20;
  f[40] = 1000;
  f[41] = 1000;
  // Both extremes occur twice, the minimum at pixels 3 and 90 and the maximum at 40 and 41, and
  // the lower index must win. The sum is 64040, and 64040 / 128 = 500.3125 has an exact binary
  // form.
  const FrameStats s = frame_stats(f);
  EXPECT_EQ(s.min, 20);
  EXPECT_EQ(s.min_pixel, 3);
  EXPECT_EQ(s.max, 1000);
  EXPECT_EQ(s.max_pixel, 40);
  EXPECT_DOUBLE_EQ(s.mean, (500.0 * 124 + 40 + 2000) / 128);
  // The example's samples add up to 1720, and 1720 / 128 = 13.4375 is printed as 13.44. Its first
  // zero is pixel 3, right after the three set samples.
  EXPECT_EQ(format_stats(2, frame_stats(example_frame())),
            "frame 2: min 0 at pixel 3, max 1000 at pixel 0, mean 13.44");
}

// PNG width and height from the IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string &png) {
  // Reads a big-endian 32-bit number. Each byte goes through uint8_t first because char may be
  // signed: the width 960 is stored as 00 00 03 C0, and a sign-extended C0 would set all the
  // higher bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The 8-byte signature, the chunk's 4-byte length and its 4-byte type come first, so the width
  // starts at byte 16 and the height at 20. The string must hold at least 24 bytes; the caller
  // checks its size beforehand.
  return {be32(16), be32(20)};
}

TEST(GrabOutput, PlotIsAPngForOneFrameAndForSeveral) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  Frame ramp{};
  for (std::size_t p = 0; p < ramp.size(); ++p) ramp[p] = static_cast<std::uint16_t>(p * 8);
  for (const std::vector<Capture> &captures :
       {std::vector<Capture>{{now, example_frame()}}, std::vector<Capture>{{now, ramp}, {now, example_frame()}}}) {
    // The number of captures goes into the name, so the two rounds write profile1.png and
    // profile2.png and the second cannot pass on the file of the first.
    const fs::path png = dir / ("profile" + std::to_string(captures.size()) + ".png");
    std::string error;
    ASSERT_TRUE(write_profile_png(png.string(), captures, error)) << error;
    const std::string bytes = slurp(png);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png_size(bytes), std::make_pair(960u, 540u));
  }
  std::string error;
  // With no captures there is nothing to draw: the call has to fail and must not leave an empty
  // file behind.
  EXPECT_FALSE(write_profile_png((dir / "none.png").string(), {}, error));
  EXPECT_FALSE(fs::exists(dir / "none.png"));
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(GrabCommandLine, Durations) {
  // A number without a unit means seconds, so "1.5" is 1500 ms. Hours, exponents, a sign, a second
  // decimal point and a unit without a number are rejected. Zero is a valid duration here; it is
  // parse_args that refuses it for --timeout.
  const struct {
    const char *text;
    long long ms;  // -1: rejected
  } cases[] = {{"250ms", 250}, {"2s", 2000}, {"1.5", 1500}, {"1min", 60000}, {"0", 0},      {"", -1},
               {"s", -1},      {"abc", -1},  {"-1s", -1},   {"5h", -1},      {"1e3", -1},   {"1.2.3s", -1}};
  for (const auto &c : cases) {
    const auto d = parse_duration(c.text);
    if (c.ms < 0)
      EXPECT_FALSE(d.has_value()) << c.text;
    else
      EXPECT_EQ(d, std::chrono::milliseconds(c.ms)) << c.text;
  }
}

TEST(GrabCommandLine, OptionsAndTheirErrors) {
  std::string error;
  // Mixes the two ways of giving a value, "--count=3" in one argument and "--interval 500ms" in
  // two; both have to reach the same fields.
  const auto o = parse_args({"--port", "/dev/ttyUSB0", "--count=3", "--interval", "500ms", "--csv", "a.csv",
                             "--png", "a.png", "--timeout", "2s", "--stats"},
                            error);
  ASSERT_TRUE(o.has_value()) << error;
  EXPECT_EQ(o->port, "/dev/ttyUSB0");
  EXPECT_EQ(o->count, 3);
  EXPECT_EQ(o->interval, 500ms);
  EXPECT_EQ(o->timeout, 2000ms);
  EXPECT_EQ(o->csv, "a.csv");
  EXPECT_EQ(o->png, "a.png");
  EXPECT_TRUE(o->stats);

  // Besides bad syntax the list covers rules between options: --csv and --png may not name the
  // same file, and --exposure needs --serve. The paths given to --dark and --record-dir are
  // checked while parsing, so a missing one fails here. The last label has 41 characters, one more
  // than the limit.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } bad[] = {
      {{"--count", "2"}, "--port is required"},
      {{"--port", "p", "--count", "0"}, "--count: '0': must be 1.."},
      {{"--port", "p", "--count", "2x"}, "--count: '2x': not an integer"},
      {{"--port", "p", "--timeout", "0"}, "--timeout: '0': must be longer than 0"},
      {{"--port", "p", "--interval", "soon"}, "--interval: 'soon': not a time"},
      {{"--port"}, "--port: needs a value"},
      {{"--port", "p", "--csv", "x", "--png", "x"}, "same file"},
      {{"--port", "p", "--verbose"}, "unknown option or unexpected argument '--verbose'"},
      {{"--port", "p", "--port", "q"}, "--port: given 2 times"},
      {{"--port", "p", "--exposure", "50%"}, "--exposure requires --serve"},
      {{"--port", "p", "--serve", "0", "--dark", "/nonexistent/dark.csv"}, "--dark: '/nonexistent/dark.csv'"},
      {{"--port", "p", "--serve", "0", "--record-dir", "/nonexistent"}, "--record-dir: '/nonexistent': not a directory"},
      {{"--port", "p", "--serve", "0", "--exposure", std::string(41, 'x')}, "up to 40 printable characters"},
  };
  for (const auto &c : bad) {
    error.clear();
    EXPECT_FALSE(parse_args(c.args, error).has_value()) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  std::ostringstream out, err;
  // A value that begins with a dash still belongs to --count, so -1 must be refused for its range
  // and not as an unknown option. grab_main puts the program name before the parser's message.
  EXPECT_EQ(grab_main({"--port", "p", "--count", "-1"}, out, err), kExitUsage);
  EXPECT_NE(err.str().find("linecam-grab: --count: '-1': must be 1.."), std::string::npos) << err.str();
}

TEST(GrabSession, UnusablePortsAreNamedAndFail) {
  TempDir dir;
  const fs::path plain = dir / "not-a-tty";
  std::ofstream(plain) << "x";
  const fs::path locked = dir / "locked";
  std::ofstream(locked) << "x";
  fs::permissions(locked, fs::perms::none);
  const bool root = ::geteuid() == 0;  // root opens any file

  // Each port fails at a different check. Removing all permissions does not stop root, for whom
  // the locked file opens and then fails the terminal check, so its expected message depends on
  // who runs the test.
  const struct {
    std::string port;
    const char *message;
  } cases[] = {
      {(dir / "ttyACM9").string(), "no such device"},
      {plain.string(), "not a terminal"},
      {"/dev/null", "not a terminal"},
      {locked.string(), root ? "not a terminal" : "permission denied"},
  };
  for (const auto &c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(grab_main({"--port", c.port, "--csv", (dir / "f.csv").string()}, out, err), kExitDevice) << c.port;
    EXPECT_NE(err.str().find("linecam-grab: " + c.port + ": " + c.message), std::string::npos) << err.str();
    // A refused port must leave no output behind, not even a file with just the header.
    EXPECT_FALSE(fs::exists(dir / "f.csv"));
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions against a pty

// A pty pair with the slave side raw (as the simulator makes it): the test plays the device on
// the master side.
class PtyPair {
 public:
  // Raw mode matters before the client has set up the port. With the usual echo on, the CRs in the
  // banner would come back to the master, and ScriptedCamera would take them for requests and use
  // up its script.
  PtyPair() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = name;
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  ~PtyPair() {
    close_master();
    ::close(slave_);
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  const std::string &path() const { return path_; }
  int master() const { return master_; }
  // Closing the master is a hang-up for whoever has the slave open. Setting the descriptor to -1
  // lets the destructor call this again without closing a number that may belong to another file
  // by then.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Everything the client wrote so far.
  std::string drain() {
    std::string s;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    // A poll timeout of 0 makes this take what has already arrived and then return, without
    // waiting for more. Call it after the client has finished, or later bytes are missed.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

 private:
  // The pair keeps its own slave descriptor open until it is destroyed. Otherwise the master would
  // report a hang-up as soon as the client closed the port, and the bytes the client left could
  // not be collected in a dependable way.
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// A scripted camera on the master side: the banner and prompt at start (unless it "prompted
// before the port was opened"), then on every CR the next dump of the script and a new prompt.
// After the last dump it prompts again, hangs up, or falls silent.
class ScriptedCamera {
 public:
  // Applies once the last scripted dump has been sent; between two dumps a prompt is sent whatever
  // the choice. In all three cases further CRs get no dump.
  enum class After { kPrompt, kHangUp, kSilence };
  struct Script {
    bool prompt_at_start = true;
    std::vector<std::string> dumps;
    After after_last = After::kPrompt;
  };
  explicit ScriptedCamera(Script s) : script_(std::move(s)), thread_([this] { loop(); }) {}
  // The thread uses the members, so it must have ended before they are destroyed. Its poll waits
  // at most 10 ms and then looks at the flag again. After a scripted hang-up the thread has
  // already returned and the join is immediate.
  ~ScriptedCamera() {
    stop_ = true;
    thread_.join();
  }
  const std::string &path() const { return pty_.path(); }
  // When each CR arrived.
  std::vector<std::chrono::steady_clock::time_point> carriage_returns() {
    // Hands out a copy made under the lock, because the camera thread may append to the list while
    // the test reads it.
    std::lock_guard lock(mutex_);
    return crs_;
  }

 private:
  void send(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than it was offered, so the position moves by what was
      // accepted and the rest is offered again. When nothing was accepted, it waits 1 ms before
      // the next try.
      const ssize_t n = ::write(pty_.master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(1ms);
    }
  }
  void loop() {
    if (script_.prompt_at_start) send(kBanner + kPromptLine);
    std::size_t next = 0;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        // A CR that finds no dump left is neither answered nor recorded. A test that counts CRs
        // therefore needs more dumps in its script than it expects to be fetched.
        if (buf[i] != '\r' || next >= script_.dumps.size()) continue;
        {
          // The lock covers just the append. It is released before the dump is sent, so
          // carriage_returns() does not wait for a slow reader. The time is taken before sending,
          // so the gaps between entries do not include the sending of the dump that answers the
          // CR.
          std::lock_guard lock(mutex_);
          crs_.push_back(std::chrono::steady_clock::now());
        }
        send(script_.dumps[next++]);
        if (next == script_.dumps.size() && script_.after_last == After::kHangUp) {
          std::this_thread::sleep_for(200ms);  // a pty drops what its reader has not taken yet
          pty_.close_master();
          return;
        }
        if (next < script_.dumps.size() || script_.after_last == After::kPrompt) send(kPromptLine);
      }
    }
  }

  PtyPair pty_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> crs_;
  // Must stay the last member. Members are initialised in the order of their declaration, and
  // loop() may run at once in the new thread, using the pty, the script, the flag, the mutex and
  // the list above.
  std::thread thread_;
};

Frame flat(std::uint16_t v) {
  Frame f;
  f.fill(v);
  return f;
}

TEST(GrabSession, RejectedDumpIsReportedAndLeftOutOfTheFiles) {
  TempDir dir;
  std::string bad = format_dump(example_frame());
  // The number line still says 1000 for pixel 0, so the blank contradicts it: row 2 has the
  // threshold 795. The dump keeps its length, which leaves the framing of the third dump
  // untouched.
  bad[cell(2, 0)] = ' ';
  ScriptedCamera cam({true, {format_dump(flat(100)), bad, format_dump(flat(900))}});
  std::ostringstream out, err;
  const int rc = grab_main({"--port", cam.path(), "--count", "3", "--csv", (dir / "f.csv").string(), "--png",
                            (dir / "f.png").string(), "--stats", "--timeout", "2s"},
                           out, err);
  EXPECT_EQ(rc, kExitRejected) << err.str();
  EXPECT_NE(err.str().find(cam.path() + ": dump 2 rejected at byte 396, chart row 2, column 0: ' ' but pixel 0 is "
                                        "1000 (byte 0), above the row threshold 795"),
            std::string::npos)
      << err.str();
  // A header and two rows: the rejected dump leaves no line and does not stop the session. The
  // statistics below count dumps and not kept frames, so the last one is still frame 3.
  const auto csv = lines_of(slurp(dir / "f.csv"));
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(values_of(csv[1]), csv_values(flat(100)));
  EXPECT_EQ(values_of(csv[2]), csv_values(flat(900)));
  EXPECT_TRUE(fs::exists(dir / "f.png"));
  EXPECT_EQ(out.str(),
            "frame 1: min 100 at pixel 0, max 100 at pixel 0, mean 100.00\n"
            "frame 3: min 900 at pixel 0, max 900 at pixel 0, mean 900.00\n");
}

// The device prompted before the port was opened and now waits silently for a CR: after a
// short silence one CR makes it dump, and that dump is the capture.
TEST(GrabSession, SilentDeviceIsWokenByOneCarriageReturn) {
  // Two dumps are scripted though one is wanted. With a single one a second CR would go
  // unrecorded, and the count of 1 at the end would prove nothing.
  ScriptedCamera cam({false, {format_dump(flat(1)), format_dump(flat(2))}});
  std::ostringstream out, err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(grab_main({"--port", cam.path(), "--timeout", "1s"}, out, err), kExitOk) << err.str();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "waited for a prompt that never comes";
  const auto csv = lines_of(out.str());
  ASSERT_EQ(csv.size(), 2u) << out.str();
  EXPECT_EQ(values_of(csv[1]), csv_values(flat(1)));
  EXPECT_EQ(cam.carriage_returns().size(), 1u);
}

// Nothing may follow the last chart row but the next prompt: a ninth row or junk there
// rejects the dump, at the first byte that cannot start the prompt.
TEST(GrabSession, BytesAfterTheLastRowRejectTheDump) {
  const std::string good = format_dump(example_frame());
  // The third case shares its beginning with the real prompt, so its bytes are accepted up to
  // "ENT". The two bytes of CR LF, "Press " and "ENT" make 11, and the R at offset 11, where the
  // prompt has E, is the first that cannot fit.
  const struct {
    const char *name;
    std::string after;
    std::size_t offset;
    const char *what;
  } cases[] = {
      {"a ninth row", std::string(128, ' ') + "\r\n", good.size(), "' ' after the last chart row"},
      {"junk", "xyz", good.size(), "'x' after the last chart row"},
      {"a broken prompt", "\r\nPress ENTRE", good.size() + 11, "'R' after the last chart row"},
  };
  for (const auto &c : cases) {
    // The camera stays silent after the dump, so no prompt comes to mark the end. The extra bytes
    // themselves have to bring about the rejection.
    ScriptedCamera cam({true, {good + c.after}, ScriptedCamera::After::kSilence});
    std::ostringstream out, err;
    EXPECT_EQ(grab_main({"--port", cam.path(), "--timeout", "2s"}, out, err), kExitRejected) << c.name;
    EXPECT_NE(err.str().find("dump 1 rejected at byte " + std::to_string(c.offset) + ", after the chart: " + c.what),
              std::string::npos)
        << c.name << ": " << err.str();
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

// "--png -": the plot on standard output, and nothing else there.
TEST(GrabSession, PlotToStandardOutput) {
  ScriptedCamera cam({true, {format_dump(flat(300))}});
  std::ostringstream out, err;
  ASSERT_EQ(grab_main({"--port", cam.path(), "--png", "-"}, out, err), kExitOk) << err.str();
  const std::string png = out.str();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.find("time,p0"), std::string::npos) << "the CSV went to standard output too";
}

TEST(GrabSession, CapturesKeepTheMinimumInterval) {
  ScriptedCamera cam({true, {format_dump(flat(1)), format_dump(flat(2)), format_dump(flat(3))}});
  std::ostringstream out, err;
  ASSERT_EQ(grab_main({"--port", cam.path(), "--count", "3", "--interval", "150ms"}, out, err), kExitOk) << err.str();
  const auto crs = cam.carriage_returns();
  ASSERT_EQ(crs.size(), 3u);
  // The camera thread timestamps each CR when it reads it, so a busy machine can shorten one
  // gap by the scheduling delay of the previous read; without --interval the gaps are ~0.
  EXPECT_GE(crs[1] - crs[0], 120ms);
  EXPECT_GE(crs[2] - crs[1], 120ms);
  // Without --csv the table goes to standard output: a header and three rows.
  EXPECT_EQ(lines_of(out.str()).size(), 4u);
}

TEST(GrabSession, HangUpEndsTheSessionAndKeepsWhatWasCaptured) {
  TempDir dir;
  // Five frames are asked for and the script has two, so the hang-up comes in the middle of the
  // session. The status must tell of the failure while the file still holds the header and both
  // frames.
  ScriptedCamera cam({true, {format_dump(flat(7)), format_dump(flat(8))}, ScriptedCamera::After::kHangUp});
  std::ostringstream out, err;
  EXPECT_EQ(grab_main({"--port", cam.path(), "--count", "5", "--csv", (dir / "f.csv").string()}, out, err),
            kExitDevice);
  EXPECT_NE(err.str().find(cam.path() + ": the device hung up"), std::string::npos) << err.str();
  const auto csv = lines_of(slurp(dir / "f.csv"));
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(values_of(csv[2]), csv_values(flat(8)));
}

TEST(GrabSession, DeviceThatNeverPromptsTimesOut) {
  TempDir dir;
  // No thread serves this pty. What the client writes stays queued on the master until drain()
  // reads it at the end, which is how the number of wake-up CRs can be checked.
  PtyPair pty;
  std::ostringstream out, err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(grab_main({"--port", pty.path(), "--timeout", "300ms", "--csv", (dir / "f.csv").string()}, out, err),
            kExitDevice);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s) << "the --timeout was not used";
  EXPECT_NE(err.str().find("linecam-grab: " + pty.path() + ": no prompt from the camera within 300 ms"),
            std::string::npos)
      << err.str();
  EXPECT_FALSE(fs::exists(dir / "f.csv"));
  EXPECT_EQ(pty.drain(), "\r") << "one wake-up CR, nothing else";
}

TEST(GrabSession, PortSettingsAreRestoredOnClose) {
  PtyPair pty;
  termios before{};
  {
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ::tcgetattr(fd, &before);
    // PtyPair leaves the slave raw, so these flags and the 9600 speed are set to make a restored
    // port look different from one left raw. The run below ends in a timeout, so the restoring is
    // tested on a failing path.
    before.c_lflag |= ICANON | ECHO;
    ::cfsetospeed(&before, B9600);
    ::tcsetattr(fd, TCSANOW, &before);
    ::close(fd);
  }
  std::ostringstream out, err;
  EXPECT_EQ(grab_main({"--port", pty.path(), "--timeout", "100ms"}, out, err), kExitDevice);
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios after{};
  ::tcgetattr(fd, &after);
  ::close(fd);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
}

// A port another process holds (with the flock every careful terminal program takes) is
// refused, naming that process; once it lets go, the port opens. The tool's own second open
// is refused the same way.
TEST(GrabSession, PortInUseIsRefusedNamingItsHolder) {
  PtyPair pty;
  // The child reports through this pipe once it has tried to take the lock. The parent's read
  // blocks until then, so the tool cannot reach the port before the lock is in place.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // only system calls here: the child of a test process
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    // LOCK_NB keeps the child from blocking. If the open or the lock fails it reports 'n', and the
    // parent stops at its check and does not test a port that nobody holds.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, 'y');
  std::ostringstream out, err;
  EXPECT_EQ(grab_main({"--port", pty.path(), "--timeout", "100ms"}, out, err), kExitDevice);
  EXPECT_NE(err.str().find(pty.path() + ": in use by "), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("(pid " + std::to_string(holder) + ")"), std::string::npos) << err.str();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // The holder has been killed and waited for, so its descriptors are closed and its lock is gone.
  // Without the wait the first open could still find the port taken. An flock belongs to the open
  // file description and not to the process, so the second open conflicts even though both are
  // made here.
  SerialPort first, second;
  std::string why;
  ASSERT_EQ(first.open(pty.path(), why), SerialPort::Status::kOk) << why;
  EXPECT_EQ(second.open(pty.path(), why), SerialPort::Status::kInUse);
  EXPECT_NE(why.find("in use by"), std::string::npos) << why;
}

TEST(GrabSession, DumpThatStopsHalfWayIsRejectedAndTimesOut) {
  // 700 bytes reach into the chart: 700 - 266 = 434, which is 3 rows of 130 and 44 cells, so the
  // cut is at row 4, column 44. Both the parse error and the stall are reported, and the exit
  // status is the one for a device failure.
  std::string half = format_dump(example_frame()).substr(0, 700);
  ScriptedCamera cam({true, {half}, ScriptedCamera::After::kSilence});
  std::ostringstream out, err;
  EXPECT_EQ(grab_main({"--port", cam.path(), "--timeout", "300ms"}, out, err), kExitDevice);
  EXPECT_NE(err.str().find("dump 1 rejected at byte 700, chart row 4, column 44: dump ends in chart row 4"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("the dump stopped after 700 bytes"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

// ---------------------------------------------------------------------------------------------
// End to end: the firmware on the simulated board, its UART0 on a pty

// Starts a program with standard input from /dev/null and its output and error into files;
// -1 if it cannot be started.
pid_t spawn(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
  // The pointers refer to the strings in args, which outlive the call, and the list must end with
  // a null pointer. posix_spawn wants char * without const, hence the cast. args must not be
  // empty, and args[0] has to be a path because PATH is not searched.
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not promise a usable pid on failure, so the pid
  // is set back to -1, the value the callers test for. The child gets this process's environment
  // unchanged.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class SimulatorProcess {
 public:
  // Standard output is dropped, standard error goes to `log`.
  SimulatorProcess(const std::vector<std::string> &args, const fs::path &log)
      : pid_(spawn(args, "/dev/null", log)) {}
  ~SimulatorProcess() { stop(); }
  // True from a successful start until stop(). It does not ask the system, so a simulator that
  // ended by itself still counts as running.
  bool running() const { return pid_ > 0; }
  // Ends the simulator (SIGTERM) and returns its exit status: 143 after an orderly stop.
  int stop() {
    // Makes repeated calls harmless: after the first one the pid is gone and the saved status is
    // returned. The destructor relies on this when a test has already called stop(). If the start
    // failed, the status stays -1.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    // Death by a signal is mapped to 128 plus its number, as shells do. SIGTERM is 15, so a
    // program ended by the signal and one that exits with 143 itself give the same value.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool wait_for_path(const fs::path &p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // fs::exists follows symbolic links, so a link whose pty is gone does not count. The path is
    // looked at every 10 ms, and not at all if the limit is zero.
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(GrabEndToEnd, FramesFromTheSimulatedCameraAreCapturedExactly) {
  const std::string sim = LINECAM_SIM_EXE;
  if (::access(sim.c_str(), X_OK) != 0) GTEST_SKIP() << sim << " is not built";
  TempDir dir;
  // A frame that uses every digit count and lands on both sides of every row threshold.
  Frame f;
  // The largest value is at pixel 127: 127 x 8 + 7 = 1023, so the formula stays within full scale.
  // The six samples set below replace the start of the ramp with its ends and with values on and
  // just above the top and bottom thresholds.
  for (std::size_t p = 0; p < f.size(); ++p) f[p] = static_cast<std::uint16_t>((p * 8 + p / 16) % 1024);
  f[0] = 0;
  f[1] = 1023;
  f[2] = 909;
  f[3] = 910;
  f[4] = 113;
  f[5] = 114;
  {
    std::ofstream frame_file(dir / "frame.txt");
    for (std::uint16_t v : f) frame_file << v << '\n';
  }
  const fs::path link = dir / "tty";
  for (const char *speed : {"max", "realtime"}) {
    SimulatorProcess proc({sim, "--pty", "--pty-link", link.string(), "--frame", (dir / "frame.txt").string(),
                           "--speed", speed, "--quiet"},
                          dir / "sim.log");
    ASSERT_TRUE(proc.running());
    ASSERT_TRUE(wait_for_path(link, 10s)) << "no pty from " << sim << ":\n" << slurp(dir / "sim.log");

    const fs::path csv_path = dir / "frames.csv";
    std::ostringstream out, err;
    EXPECT_EQ(grab_main({"--port", link.string(), "--count", "3", "--csv", csv_path.string(), "--timeout", "10s"},
                        out, err),
              kExitOk)
        << speed << ": " << err.str() << slurp(dir / "sim.log");
    const auto csv = lines_of(slurp(csv_path));
    ASSERT_EQ(csv.size(), 4u) << speed;
    for (std::size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(values_of(csv[i]), csv_values(f)) << speed << " frame " << i;
    EXPECT_EQ(proc.stop(), 128 + SIGTERM) << speed << ": the simulator reported a fault or a broken hardware rule:\n"
                              << slurp(dir / "sim.log");
    // Removed so that the second speed cannot pass on the CSV of the first.
    fs::remove(csv_path);
  }
}

}  // namespace

namespace {

// Runs a program to its end: standard output and error to files; returns the exit status.
int run_program(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
  // Blocks until the program ends, with no time limit of its own. The result is -1 if it could not
  // be started, and otherwise uses the same 128 plus signal rule as SimulatorProcess::stop().
  const pid_t pid = spawn(args, out, err);
  if (pid < 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Another program on the camera's line: types `typed`, reads until `read_until` bytes have
// come (or 3 s passed), and closes the port, leaving the device in whatever state that is.
std::string other_client(const fs::path &port, const std::string &typed, std::size_t read_until) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return {};
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  ::tcflush(fd, TCIFLUSH);
  // Input that was already waiting has been flushed just above, so the bytes counted from here on
  // are those that arrive after the flush, such as the answer to what is typed.
  if (!typed.empty() && ::write(fd, typed.data(), typed.size()) < 0) return {};
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // With read_until 0 the loop is skipped: the client types, closes the port at once and leaves
  // the whole answer unread.
  while (got.size() < read_until && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    // The read is capped at what is still wanted, so the bytes beyond read_until stay queued for
    // the next program. Taking a full buffer would destroy the state the test is trying to set up.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, read_until - got.size()));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

// One-shot captures with the real programs, each started with the camera in another state.
// The simulator runs in real time (its default on a pty), so a dump takes as long as on the
// board. tests/grab_oneshots.sh runs 100 in a row and reports their times.
TEST(GrabEndToEnd, OneShotFindsTheDumpWhateverTheDeviceIsDoing) {
  const std::string sim = LINECAM_SIM_EXE, grab = LINECAM_GRAB_EXE;
  if (::access(sim.c_str(), X_OK) != 0 || ::access(grab.c_str(), X_OK) != 0) GTEST_SKIP() << "tools not built";
  TempDir dir;
  Frame f;
  for (std::size_t p = 0; p < f.size(); ++p) f[p] = static_cast<std::uint16_t>((p * 37) % 1024);
  {
    std::ofstream frame_file(dir / "frame.txt");
    for (std::uint16_t v : f) frame_file << v << '\n';
  }
  const fs::path link = dir / "tty";
  const std::vector<std::string> sim_args = {sim, "--pty", "--pty-link", link.string(), "--frame",
                                             (dir / "frame.txt").string(), "--quiet"};
  // The exact length is needed to stop 20 bytes before the end of the prompt that follows the
  // dump.
  const std::size_t dump_size = format_dump(f).size();
  const struct {
    const char *state;
    std::function<void()> prepare;
  } cases[] = {
      {"idle after a prompt that was read", [] {}},
      {"a prompt's tail unread",  // the original fault: a leftover tail counted as received
       [&] { other_client(link, "\r", dump_size + kPromptLine.size() - 20); }},
      {"in the middle of a dump", [&] { other_client(link, "\r", 300); }},
      {"a dump and a prompt unread", [&] {
         // The CR is typed without reading any of the answer, and the pause gives the dump and its
         // prompt time to arrive with nobody on the port.
         other_client(link, "\r", 0);
         std::this_thread::sleep_for(300ms);
       }},
      {"stale bytes typed, no CR", [&] { other_client(link, "xyz\t12", 0); }},
      {"two CRs queued: a dump follows the next prompt", [&] { other_client(link, "\r\r", 100); }},
  };
  SimulatorProcess proc(sim_args, dir / "sim.log");
  ASSERT_TRUE(wait_for_path(link, 10s)) << slurp(dir / "sim.log");
  const auto shoot = [&](const std::string &state) {
    const fs::path csv = dir / "f.csv";
    // The old file goes first. If the tool fails to write, the line count below then reports it
    // and does not compare the previous shot's frame.
    fs::remove(csv);
    const auto start = std::chrono::steady_clock::now();
    const int rc = run_program({grab, "--port", link.string(), "--count", "1", "--csv", csv.string()},
                               dir / "grab.out", dir / "grab.err");
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rc, 0) << state << ": " << slurp(dir / "grab.err");
    const auto lines = lines_of(slurp(csv));
    if (lines.size() == 2) EXPECT_EQ(values_of(lines[1]), csv_values(f)) << state;
    else ADD_FAILURE() << state << ": " << lines.size() << " CSV lines";
    return took;
  };
  for (const auto &c : cases) {
    double total = 0;
    constexpr int kShots = 3;
    for (int i = 0; i < kShots; ++i) {
      // The state is set up again before each shot, because a completed capture changes what is
      // left on the line. The set-up is outside the time that shoot() measures.
      c.prepare();
      total += shoot(c.state);
    }
    std::printf("  %-48s %.3f s per one-shot\n", c.state, total / kShots);
  }
  EXPECT_EQ(proc.stop(), 128 + SIGTERM) << "a fault or a broken hardware rule: " << slurp(dir / "sim.log");

  // Just reset: a simulator that is still starting up.
  for (int i = 0; i < 2; ++i) {
    // The link of an earlier simulator must go first, so that the wait below ends when the new
    // process has made its own and not on a leftover. The process is stopped by its destructor at
    // the end of each round.
    fs::remove(link);
    SimulatorProcess fresh(sim_args, dir / "sim.log");
    ASSERT_TRUE(wait_for_path(link, 10s)) << slurp(dir / "sim.log");
    std::printf("  %-48s %.3f s\n", "just powered on", shoot("just powered on"));
  }
}
