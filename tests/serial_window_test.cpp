// The checks' view of the serial output: searches and the dump scanner carry their state from
// one look to the next while the window keeps only what they still need, and find exactly
// what a search of the whole output finds, wherever the looks cut it.
#include "tools/linecam-sim/serial_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/lib/dump.h"

namespace linecam {
namespace {

// Feeds `stream` in pieces of `chunk` bytes (byte i at time i), looking after each piece and
// then dropping what no one needs (as the run's checks do, the last `tail` bytes kept).
template <class Look, class Needs>
std::size_t feed(SerialWindow &w, const std::string &stream, std::size_t chunk, Look look, Needs needs,
                 std::size_t tail = 0) {
  std::size_t most_kept = 0;
  for (std::size_t i = 0; i < stream.size();) {
    const std::size_t n = std::min(chunk, stream.size() - i);
    for (std::size_t k = 0; k < n; ++k, ++i) w.push(stream[i], static_cast<sim::Time>(i));
    look();
    const std::uint64_t keep = std::min<std::uint64_t>(needs(), w.end() - std::min<std::uint64_t>(w.end(), tail));
    w.drop_before(keep);
    most_kept = std::max(most_kept, w.kept());
  }
  return most_kept;
}

TEST(SerialWindow, SearchFindsTheFirstMatchWhereverTheLooksCutIt) {
  struct Case {
    std::string stream, text;
    std::uint64_t from;
  };
  std::string long_stream(20000, 'a');
  long_stream += "aab";
  const std::vector<Case> cases = {
      {"xxPress ENTERyyPress ENTER", "Press ENTER", 0},
      {"xxPress ENTERyyPress ENTER", "Press ENTER", 3},  // from past the first: the second
      {"aaaab", "aab", 0},                               // a partial match that restarts
      {"abababac", "ababac", 0},
      {"abc", "abcd", 0},                                // never complete
      {"\r\n\r\n", "\r\n", 1},
      {long_stream, "aab", 0},                           // far past what the window keeps
  };
  for (const Case &c : cases) {
    const std::size_t want = c.stream.find(c.text, c.from);
    for (std::size_t chunk : {1, 2, 3, 7, 64, 100000}) {
      SerialWindow w;
      TextSearch t(c.text, c.from);
      const std::size_t kept = feed(w, c.stream, chunk, [&] { t.look(w); }, [&] { return t.needs_from(); });
      const std::string shown = "'" + c.text + "' from " + std::to_string(c.from) + " in pieces of " + std::to_string(chunk);
      if (want == std::string::npos) {
        EXPECT_FALSE(t.end()) << shown;
      } else {
        ASSERT_TRUE(t.end()) << shown;
        EXPECT_EQ(*t.end(), want + c.text.size()) << shown;
      }
      // What a search keeps is its text's length and the last piece, not the stream.
      EXPECT_LT(kept, c.text.size()) << shown;
    }
  }
}

TEST(SerialWindow, TheTailIsTheLastBytesAfterALongStream) {
  std::string stream;
  for (int i = 0; i < 5000; ++i) stream += "line " + std::to_string(i) + "\r\n";
  for (std::size_t chunk : {1, 13, 1000}) {
    SerialWindow w;
    const std::size_t kept = feed(w, stream, chunk, [] {}, [] { return UINT64_MAX; }, 160);
    ASSERT_EQ(w.end(), stream.size());
    ASSERT_LE(w.begin(), w.end() - 160);
    EXPECT_EQ(std::string(w.from(w.end() - 160)), stream.substr(stream.size() - 160)) << chunk;
    EXPECT_EQ(w.at(w.end() - 1), static_cast<sim::Time>(stream.size() - 1));
    EXPECT_EQ(kept, 160u) << chunk;
  }
}

TEST(SerialWindow, DumpScannerFindsEachDumpAsAWholeScanDoes) {
  grab::Frame ramp{}, spot{};
  for (int k = 0; k < grab::kPixels; ++k) {
    ramp[k] = static_cast<std::uint16_t>(k * 8);
    spot[k] = static_cast<std::uint16_t>(std::abs(k - 64) < 10 ? 900 : 40);
  }
  const std::string prompt = "\r\n" + std::string(grab::kPromptText) + "\r\n";
  const std::string good = grab::format_dump(ramp);
  // A banner, a dump, a dump cut off by the next prompt, then dumps for a while.
  std::string stream = "\r\n\r\nBrexovantur Test Program" + prompt + good + prompt + good.substr(0, 300) + prompt;
  for (int i = 0; i < 30; ++i) stream += grab::format_dump(i % 2 ? spot : ramp) + prompt;

  // Ends, frames and faults of a scan over the whole stream at once.
  SerialWindow whole;
  DumpScanner once;
  for (std::size_t i = 0; i < stream.size(); ++i) whole.push(stream[i], static_cast<sim::Time>(i));
  once.look(whole);
  ASSERT_EQ(once.dumps().size(), 32u);
  EXPECT_TRUE(once.dumps()[0].frame && *once.dumps()[0].frame == ramp);
  EXPECT_FALSE(once.dumps()[1].frame);
  EXPECT_FALSE(once.dumps()[1].error.empty());

  for (std::size_t chunk : {1, 5, 58, 700, 5000}) {
    SerialWindow w;
    DumpScanner s;
    std::vector<DumpScanner::Dump> seen;
    const std::size_t kept = feed(
        w, stream, chunk,
        [&] {
          s.look(w);
          for (auto &d : s.dumps()) seen.push_back(d);
          s.dumps().clear();
        },
        [&] { return s.needs_from(); });
    ASSERT_EQ(seen.size(), once.dumps().size()) << chunk;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].end, once.dumps()[i].end) << chunk << " dump " << i;
      EXPECT_EQ(seen[i].at, static_cast<sim::Time>(seen[i].end - 1));
      EXPECT_EQ(seen[i].frame, once.dumps()[i].frame) << chunk << " dump " << i;
      EXPECT_EQ(seen[i].error, once.dumps()[i].error) << chunk << " dump " << i;
    }
    // One dump on its way in, its prompt and a piece: not the 30 dumps.
    EXPECT_LE(kept, grab::kMaxDumpBytes + 2 * prompt.size() + chunk) << chunk;
  }
}

}  // namespace
}  // namespace linecam
