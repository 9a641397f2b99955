// linecam-sim deciding pass or fail: command-line expectations, scenario files (good, failing
// and malformed ones), and light that changes, all through the real binary and its exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/lib/dump.h"

namespace {

namespace fs = std::filesystem;

struct SimRun {
  int status = -1;
  std::string out, err;
};

class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "linecam-checks-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~Sandbox() { fs::remove_all(dir_); }
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  fs::path path(const std::string &name) const { return dir_ / name; }
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name).string();
  }
  static std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs linecam-sim in the sandbox directory; standard output and error to files.
  SimRun sim(const std::vector<std::string> &args) const {
    const fs::path out = path(".stdout"), err = path(".stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      std::FILE *o = std::freopen(out.c_str(), "w", stdout);
      std::FILE *e = std::freopen(err.c_str(), "w", stderr);
      std::FILE *i = std::freopen("/dev/null", "r", stdin);
      if (!o || !e || !i) ::_exit(126);
      std::vector<std::string> copy = args;
      std::vector<char *> argv;
      std::string exe = LINECAM_SIM_PATH;
      argv.push_back(exe.data());
      for (auto &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    SimRun r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read(out);
    r.err = read(err);
    return r;
  }

 private:
  fs::path dir_;
};

const fs::path kExamples = fs::path(__FILE__).parent_path().parent_path() / "examples" / "scenarios";

// Every complete dump in a serial log.
std::vector<linecam::grab::Frame> dumps(const std::string &log) {
  std::vector<linecam::grab::Frame> out;
  std::size_t pos = 0;
  for (;;) {
    auto p = linecam::grab::find_prompt(std::string_view(log).substr(pos));
    if (!p) break;
    const std::size_t start = pos + *p;
    auto n = linecam::grab::dump_extent(std::string_view(log).substr(start));
    if (!n) break;
    auto r = linecam::grab::parse_dump(std::string_view(log).substr(start, *n));
    if (r.ok()) out.push_back(*r.frame);
    pos = start + *n;
  }
  return out;
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// ---- command-line expectations ----

TEST(SimChecks, CommandLineExpectationsDecideTheStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // parts of standard error
  };
  const std::vector<Case> cases = {
      {{"--expect-text", "Press ENTER"}, 0, {}},
      {{"--expect-text", "Press ENTER", "--expect-text", "Brexovantur"}, 0, {}},
      {{"--expect-text", "\\r\\nBrexovantur Test Program\\r\\n"}, 0, {}},  // escapes
      {{"--expect-text", "no such text", "--timeout", "300ms"},
       42,
       {"TIMEOUT at 0.300000000 s", "never seen: \"no such text\"", "serial bytes: \"", "Press ENTER"}},
      {{"--expect-text", "no such text", "--timeout", "300ms", "--timeout-exit-code", "7"}, 7, {"TIMEOUT"}},
      // One expected text seen, the other not: still a time-out.
      {{"--expect-text", "Press ENTER", "--expect-text", "nothing", "--timeout", "200ms"}, 42, {"never seen: \"nothing\""}},
      // The banner comes before the prompt: the fail text decides first.
      {{"--fail-text", "Brexovantur", "--expect-text", "Press ENTER"}, 1, {"fail text \"Brexovantur\"", "FAILED at 0.0"}},
      {{"--fail-text", "no such text", "--timeout", "200ms"}, 0, {}},
      {{"--fail-text", "no such text", "--until", "150ms"}, 0, {}},
      // --until ends the run before the text can come.
      {{"--expect-text", "Press ENTER", "--until", "20ms"}, 42, {"TIMEOUT at 0.020"}},
  };
  Sandbox box;
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    const SimRun r = box.sim(args);
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    for (const auto &part : c.err) EXPECT_TRUE(has(r.err, part)) << shown << ": no '" << part << "' in\n" << r.err;
  }
}

TEST(SimChecks, PassEndsTheRunAsSoonAsTheTextCame) {
  Sandbox box;
  const SimRun r = box.sim({"--expect-text", "Press ENTER", "--serial-log", "log.txt", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The run stopped within one poll (10 ms: 115 characters at 115200 baud) of the text.
  const std::string log = Sandbox::read(box.path("log.txt"));
  const std::size_t at = log.find("Press ENTER");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LE(log.size() - (at + 11), 116u) << log;
  // With --stats the simulated time shows the run did not go on to the 30 s limit.
  const SimRun s = box.sim({"--expect-text", "Press ENTER", "--stats", "--quiet"});
  ASSERT_EQ(s.status, 0);
  EXPECT_TRUE(has(s.err, "simulated 0.0")) << s.err;
}

// Bytes as the failure report escapes them (\r, \n, \t, \\, \xNN, a quote as \").
std::string escaped(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c >= 32 && c < 127) out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A long checked run keeps only what its checks need (the failure report's tail, a text's
// length, a dump on its way in) and still finds texts that span several polls and reports the
// exact tail.
TEST(SimChecks, LongCheckedRunKeepsOnlyWhatItsChecksNeed) {
  Sandbox box;
  std::vector<std::string> dump_every_second;
  for (int s = 1; s <= 60; ++s) dump_every_second.push_back("--at=" + std::to_string(s) + "s:type:\\r");
  auto with_dumps = [&](std::vector<std::string> args) {
    args.insert(args.end(), dump_every_second.begin(), dump_every_second.end());
    args.push_back("--quiet");
    return box.sim(args);
  };
  const SimRun never = with_dumps({"--expect-text", "NEVER", "--fail-text", "NOR THIS", "--timeout", "60.5s",
                                   "--serial-log", "log.txt", "--stats-json", "stats.json"});
  ASSERT_EQ(never.status, 42) << never.err;
  const std::string log = Sandbox::read(box.path("log.txt"));
  ASSERT_GT(log.size(), 60u * 1500);  // 60 dumps came
  EXPECT_TRUE(has(never.err, "last 160 serial bytes: \"" + escaped(log.substr(log.size() - 160)) + "\"\n")) << never.err;
  const std::string stats = Sandbox::read(box.path("stats.json"));
  const std::size_t k = stats.find("\"checks_serial_kept_max_bytes\": ");
  ASSERT_NE(k, std::string::npos) << stats;
  EXPECT_LE(std::stoul(stats.substr(k + 32)), 160u + 8) << stats;  // the tail (and a text less one byte)

  // Three chart rows of the last dump and the separator before them: 400 bytes, 35 ms on the
  // line, so they come over several polls of 10 ms; as a command-line text and as a step.
  const std::size_t rows = log.rfind("\r\n\r\n", log.rfind("Press ENTER"));
  ASSERT_NE(rows, std::string::npos);
  const std::string text = log.substr(log.rfind("\r\n\r\n", rows - 1), 400);
  const std::string option = [&] {
    std::string t;
    for (char c : text) t += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return t;
  }();
  const SimRun seen = with_dumps({"--expect-text", option, "--timeout", "61s", "--stats-json", "seen.json"});
  EXPECT_EQ(seen.status, 0) << seen.err;
  const std::string step = box.write("rows.yaml", "name: rows\nversion: 1\nsteps:\n  - delay: 30s\n"
                                                  "  - wait-serial: \"" + option + "\"\n    timeout: 31s\n"
                                                  "  - expect-frame: {centroid: [60, 68]}\n");
  const SimRun waited = with_dumps({"--scenario", step, "--timeout", "61s", "--stats-json", "waited.json"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  const std::string ws = Sandbox::read(box.path("waited.json"));
  const std::size_t wk = ws.find("\"checks_serial_kept_max_bytes\": ");
  ASSERT_NE(wk, std::string::npos) << ws;
  // The text's length, and one dump on its way in, not the 30 seconds' of output the wait
  // looks through when its step begins.
  EXPECT_LE(std::stoul(ws.substr(wk + 32)), 400u + linecam::grab::kMaxDumpBytes + 200) << ws;
}

// One scenario's run ends with the suite's line for it, --quiet or not: PASS with its name,
// file and time; FAIL with what decided it.
TEST(SimChecks, AScenarioRunEndsWithItsPassOrFailLine) {
  Sandbox box;
  const std::string pass = box.write("pass.yaml", "name: banner\nversion: 1\nsteps:\n  - wait-serial: \"Brexovantur\"\n");
  const std::string fail = box.write("fail.yaml", "name: never\nversion: 1\nsteps:\n  - wait-serial: \"XYZ\"\n    timeout: 200ms\n");
  const SimRun p = box.sim({"--scenario", pass, "--quiet"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(p.err.starts_with("linecam-sim: PASS banner (" + pass + ", ")) << p.err;
  EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
  const SimRun f = box.sim({"--scenario", fail, "--quiet"});
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_TRUE(has(f.err, "\nlinecam-sim: FAIL never (" + fail + ", ")) << f.err;
  EXPECT_TRUE(has(f.err, " s): FAILED at 0.200000000 s: step 1 (wait-serial, ")) << f.err;
  // Without a scenario, a passing --quiet run stays silent.
  EXPECT_EQ(box.sim({"--expect-text", "Brexovantur", "--quiet"}).err, "");
}

TEST(SimChecks, BadCheckAndSceneOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  Sandbox box;
  const std::string backwards = box.write("backwards.scene", "1s: " + std::string(128 * 2, ' ') + "\n");
  std::string values;
  for (int k = 0; k < 128; ++k) values += "0.5 ";
  box.write("backwards.scene", "1s: " + values + "\n0.5s: " + values + "\n");
  box.write("short.scene", "0s: 0.5 0.5\n");
  const std::vector<Case> cases = {
      {{"--timeout", "0"}, "--timeout: '0': must be above 0"},
      {{"--timeout", "2s"}, "--timeout: limits a run with checks"},  // no check to limit
      {{"--timeout", "3 days"}, "--timeout"},
      {{"--timeout-exit-code", "300"}, "--timeout-exit-code"},
      {{"--expect-text", ""}, "--expect-text: '': empty text"},
      {{"--fail-text", "a\\"}, "--fail-text"},
      {{"--noise", "-1"}, "--noise"},
      {{"--dark", "many"}, "--dark"},
      {{"--seed", "x1"}, "--seed"},
      {{"--scene", "nosuch"}, "unknown scene 'nosuch'"},
      {{"--scene", "moving-spot,speed=fast"}, "--scene: 'moving-spot,speed=fast': speed: 'fast': not a number"},
      {{"--scene", "moving-spot,size=3"}, "no parameter 'size'"},
      {{"--scene", "moving-spot,width=0"}, "width: '0': must be more than 0"},
      {{"--scene", "moving-edge,motion=zigzag"}, "motion: 'zigzag': must be bounce or wrap"},
      {{"--scene", "flat,speed=3"}, "has no parameters"},
      {{"--at", "1s:scene:nosuch"}, "unknown scene"},
      {{"--at", "1s:scene-file:missing.scene"}, "missing.scene"},
      {{"--scene-file", "backwards.scene"}, "line 2: time 0.5s is not after"},
      {{"--scene-file", "short.scene"}, "line 1: has 2 values"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--until", "1s", "--quiet"});
    const SimRun r = box.sim(args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << "no '" << c.err << "' in\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << "it ran: " << r.out;
  }
}

// ---- scenario files ----

// Aliases of aliases, nine to a level: 431 bytes that stand for 9^7 lists (1.3 s of walking
// them without the bound, ten times that for each level more).
std::string alias_bomb() {
  std::string y = "steps:\n  - press\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 7; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) y += (k ? ", " : "") + prev;
    y += "]\n";
  }
  return y;
}

TEST(SimChecks, MalformedScenariosNameFileLineAndColumn) {
  struct Case {
    std::string yaml;
    std::string where;  // "LINE:COLUMN"
    std::string what;
  };
  const std::vector<Case> cases = {
      {"steps:\n  - delay: 1s\n  - wiat-serial: x\n", "3:5", "unknown step 'wiat-serial'"},
      {"steps:\n  - delay: [1, 2]\n", "2:12", "expected a single value, not a list"},
      {"steps:\n  - delay: 5 parsecs\n", "2:12", "'5 parsecs': unknown unit"},
      {"steps:\n  - set-control: {value: 3}\n", "2:18", "missing 'part'"},
      {"steps:\n  - set-control: {part: knob, value: 2000}\n", "2:38", "knob reading '2000': must be 0..1023"},
      {"steps:\n  - set-control: {part: lever, value: 1}\n", "2:25", "unknown part 'lever'"},
      {"steps:\n  - expect-pin: {pin: PF3, value: 1}\n", "2:23", "unknown pin 'PF3'"},
      {"steps:\n  - wait-pin: {pin: PA7, value: 1}\n", "2:21", "unknown pin 'PA7'"},
      {"steps:\n  - expect-pin: {pin: PC4, value: high}\n", "2:35", "'high' is not an integer"},
      {"steps:\n  - write-serial: \"\"\n", "2:19", "empty text"},
      {"steps:\n  - delay: 1s\n    timeout: 2s\n", "3:14", "only wait-serial, wait-pin and expect-frame take a timeout"},
      {"steps:\n  - press: 3\n", "2:12", "takes no value"},
      {"steps:\n  - expect-frame: {file: none.txt}\n", "2:26", "none.txt"},
      {"steps:\n  - take-screenshot: {compare-with: none.png}\n", "2:37", "none.png"},
      {"steps:\n  - take-screenshot: {save-to: shot.gif}\n", "2:32", "'shot.gif': unknown image type"},
      {"steps:\n  - set-light: {scene: moving-spot, speed: fast}\n", "2:44", "speed: 'fast': not a number"},
      {"steps:\n  - set-light: {speed: 3}\n", "2:16", "give one of 'scene' or 'scene-file'"},
      {"name: x\nstep:\n  - delay: 1s\n", "2:1", "unknown key 'step'"},
      {"name: x\nsteps: 3\n", "2:8", "expected a list of steps"},
      // yaml-cpp would keep the first of two equal keys; both places are an error.
      {"name: x\nname: y\nsteps:\n  - press\n", "2:1", "key 'name' given twice"},
      {"steps:\n  - set-control: {part: button, value: 1, part: knob}\n", "2:43", "key 'part' given twice"},
      {"steps:\n  - delay: 1s\n   - x: [\n", "3:4", ""},  // YAML syntax
      // The document's shape: what would crash, hang or silently drop part of the file.
      {"steps: &a [*a]\n", "1:12", "an alias inside the node its anchor names"},
      {"name: x\nfoo: &a {b: *a}\nsteps:\n  - press\n", "2:13", "an alias inside the node its anchor names"},
      {alias_bomb(), "8:10", "aliases that stand for more than 100000 nodes"},
      {"steps:\n  - press\nx: " + std::string(100, '[') + std::string(100, ']') + "\n", "3:67",
       "lists and maps nested more than 64 deep"},
      {"steps:\n  - press\n---\nsteps:\n  - reset\n", "3:1", "a second YAML document"},
      {"name: \"x\nsteps:\n  - press\n", "1:7", "a quote (\") that is never closed"},
      {"steps:\n  - press\ndescription: 'it''s\n", "3:14", "a quote (') that is never closed"},
      // The options map: every value through the command line's own parsers.
      {"options:\n  knob: 2000\nsteps:\n  - press\n", "2:3", "options: --knob: '2000': must be 0..1023"},
      {"options:\n  knobs: 3\nsteps:\n  - press\n", "2:3", "unknown option 'knobs'"},
      {"options:\n  scenario: other.yaml\nsteps:\n  - press\n", "2:3", "unknown option 'scenario'"},
      {"options: {until: [1s, 2s]}\nsteps:\n  - press\n", "1:11", "until takes one value, not a list"},
      {"options: {scene: flat, frame: f.txt}\nsteps:\n  - press\n", "1:11", "--scene cannot be combined with --frame"},
      {"options: {at: [1s:press, 2s:jump]}\nsteps:\n  - press\n", "1:11", "--at: '2s:jump': unknown action 'jump'"},
      {"options: {scene: \"moving-spot,speed=x\"}\nsteps:\n  - press\n", "1:11", "speed: 'x': not a number"},
      {"options: {seed:}\nsteps:\n  - press\n", "1:11", "seed: needs a value"},
  };
  Sandbox box;
  for (const Case &c : cases) {
    const std::string file = box.write("bad.yaml", c.yaml);
    const SimRun r = box.sim({"--scenario", "bad.yaml"});
    EXPECT_EQ(r.status, 2) << c.yaml << r.err;
    EXPECT_TRUE(has(r.err, "bad.yaml:" + c.where + ": ")) << c.yaml << "expected at " << c.where << ", got\n" << r.err;
    EXPECT_TRUE(has(r.err, c.what)) << c.yaml << "no '" << c.what << "' in\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << "it ran: " << r.out;  // no serial output: nothing was simulated
  }
  const SimRun missing = box.sim({"--scenario", "nothing-here.yaml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(has(missing.err, "nothing-here.yaml")) << missing.err;
}

TEST(SimChecks, FailingStepNamesIndexLineTimeExpectedAndSeen) {
  struct Case {
    std::string steps;
    int status;
    std::vector<std::string> err;
  };
  std::string ramp;
  for (int k = 0; k < 128; ++k) ramp += std::to_string((k * 1023 + 63) / 127) + " ";
  std::string ramp_off = ramp;
  ramp_off.replace(0, 2, "9 ");  // pixel 0 is 0 in the dump
  const std::vector<Case> cases = {
      {"  - delay: 100ms\n  - wait-serial: \"no such text\"\n    timeout: 300ms\n",
       1,
       {"FAILED at 0.400000000 s: step 2 (wait-serial, steps.yaml line 4)", "expected \"no such text\" within 0.300 s",
        "seen \"\\r\\n\\r\\nBrexovantur", "last 88 serial bytes"}},
      // No time-out of its own: the run's limit ends it, with its own status.
      {"  - wait-serial: \"Press ENTER\"\n  - wait-serial: \"no such text\"\n",
       42,
       {"TIMEOUT at 0.500000000 s", "in step 2 (wait-serial, steps.yaml line 4)"}},
      {"  - delay: 100ms\n  - expect-pin: {pin: PC4, value: 0}\n",
       1,
       {"step 2 (expect-pin, steps.yaml line 4)", "expected PC4 = 0; seen 1"}},
      {"  - wait-pin: {pin: PC5, value: 1, timeout: 50ms}\n",
       1,
       {"step 1 (wait-pin", "expected PC5 = 1 within 0.050 s; seen it stayed 0"}},
      {"  - set-light: {scene: ramp}\n  - delay: 100ms\n  - write-serial: \"\\r\"\n  - expect-frame: {file: off.txt, "
       "tolerance: 2, timeout: 1s}\n",
       1,
       {"step 4 (expect-frame, steps.yaml line 6)", "within 2 of", "1 pixels outside, the worst pixel 0: 0 against 9"}},
      {"  - delay: 100ms\n  - expect-frame: {file: ramp.txt, timeout: 200ms}\n",
       1,
       {"FAILED at 0.300000000 s: step 2", "expected a frame dump within 0.200 s"}},
      {"  - expect-violations: 1\n", 1, {"expected 1 violations; seen 0"}},
      {"  - delay: 300ms\n  - take-screenshot: {compare-with: " + (kExamples / "ref" / "bars-spot.plain.pbm").string() +
           ", save-to: got.pbm}\n",
       1,
       {"step 2 (take-screenshot", "different pixels", "the panel is in got.pbm"}},
  };
  Sandbox box;
  box.write("ramp.txt", ramp);
  box.write("off.txt", ramp_off);
  for (const Case &c : cases) {
    box.write("steps.yaml", "name: failing\nsteps:\n" + c.steps);
    const SimRun r = box.sim({"--scenario", "steps.yaml", "--timeout", "500ms", "--quiet"});
    EXPECT_EQ(r.status, c.status) << c.steps << r.err;
    for (const auto &part : c.err) EXPECT_TRUE(has(r.err, part)) << c.steps << "no '" << part << "' in\n" << r.err;
  }
  // The same ramp dump passes against the right file: the failures above are the file's fault.
  box.write("steps.yaml", "steps:\n  - set-light: {scene: ramp}\n  - delay: 100ms\n  - write-serial: \"\\r\"\n"
                          "  - expect-frame: {file: ramp.txt, tolerance: 1, timeout: 1s}\n");
  const SimRun ok = box.sim({"--scenario", "steps.yaml", "--quiet"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(SimChecks, ScreenshotSavedIsTheReferenceItMatches) {
  Sandbox box;
  // Save at 1 s as PNG and PBM, then compare a second run against each: both formats are
  // read back to the same pixels.
  box.write("save.yaml", "steps:\n  - delay: 1s\n  - take-screenshot: {save-to: a.png}\n"
                         "  - take-screenshot: {save-to: a.pbm}\n  - take-screenshot: {save-to: a.plain.pbm}\n");
  ASSERT_EQ(box.sim({"--scenario", "save.yaml", "--quiet"}).status, 0);
  EXPECT_EQ(Sandbox::read(box.path("a.pbm")).substr(0, 2), "P4");
  EXPECT_EQ(Sandbox::read(box.path("a.plain.pbm")).substr(0, 2), "P1");
  box.write("cmp.yaml", "steps:\n  - delay: 1s\n  - take-screenshot: {compare-with: a.png}\n"
                        "  - take-screenshot: {compare-with: a.pbm}\n  - take-screenshot: {compare-with: a.plain.pbm}\n"
                        "  - take-screenshot: {compare-with: " + (kExamples / "ref" / "splash.plain.pbm").string() + "}\n");
  const SimRun r = box.sim({"--scenario", "cmp.yaml", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A PNG 8 times as large counts as the same picture.
  ASSERT_EQ(box.sim({"--until", "1s", "--quiet", "--scale", "8", "--panel", "1s:big.png"}).status, 0);
  box.write("big.yaml", "steps:\n  - delay: 1s\n  - take-screenshot: {compare-with: big.png}\n");
  EXPECT_EQ(box.sim({"--scenario", "big.yaml", "--quiet"}).status, 0);
}

TEST(SimChecks, ViolationsCheckedByTheScenarioDoNotDecideTheStatus) {
  // Driving the sensor's clock pin from outside is not possible from a scenario; the firmware
  // breaks no rule, so 0 passes and any other count fails with status 1, not 3.
  Sandbox box;
  box.write("v.yaml", "steps:\n  - delay: 200ms\n  - expect-violations: 0\n");
  EXPECT_EQ(box.sim({"--scenario", "v.yaml", "--quiet"}).status, 0);
  box.write("v.yaml", "steps:\n  - delay: 200ms\n  - expect-violations: 2\n");
  EXPECT_EQ(box.sim({"--scenario", "v.yaml", "--quiet"}).status, 1);
}

TEST(SimChecks, ScenarioOptionsAreCommandLineOptions) {
  Sandbox box;
  std::string ramp;
  for (int k = 0; k < 128; ++k) ramp += std::to_string((k * 1023 + 63) / 127) + " ";
  box.write("ramp.txt", ramp);
  // The file's options set the light, the limit and its status; the step fails by time-out.
  box.write("o.yaml", "options:\n  scene: ramp\n  timeout: 400ms\n  timeout-exit-code: 9\n"
                      "  expect-text: Press ENTER\nsteps:\n  - delay: 100ms\n  - write-serial: \"\\r\"\n"
                      "  - expect-frame: {file: ramp.txt, tolerance: 1}\n  - wait-serial: never sent\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 9, "TIMEOUT at 0.400000000 s"},
      // The command line wins over the file for a single-valued option...
      {{"--timeout-exit-code", "7", "--timeout", "300ms"}, 7, "TIMEOUT at 0.300000000 s"},
      // ... while a repeatable one takes both: the file's expected text and this one.
      {{"--expect-text", "nothing"}, 9, "never seen: \"nothing\""},
      // Under another light the dump is not the ramp: the file's scene was what made it pass.
      {{"--scene", "flat"}, 1, "step 3 (expect-frame"},
      // A combination the command line could not make alone is still refused.
      {{"--frame", "ramp.txt"}, 2, "o.yaml:2:3: options: --scene cannot be combined with --frame"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--scenario", "o.yaml", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const SimRun r = box.sim(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << "no '" << c.err << "' in\n" << r.err;
  }
}

// ---- light that changes ----

double centroid(const linecam::grab::Frame &f, int background) {
  double s = 0, w = 0;
  for (int k = 0; k < 128; ++k) {
    const double v = std::max(0, f[k] - background);
    s += v * (k + 0.5);
    w += v;
  }
  return w > 0 ? s / w : -1;
}

TEST(SimChecks, MovingSpotMovesBySpeedBetweenDumps) {
  Sandbox box;
  // 200 px/s from pixel 20: the dumps 100 ms apart show the spot 20 pixels further on.
  const SimRun r = box.sim({"--scene", "moving-spot,speed=200,from=20,width=6,level=0.9,background=0", "--at",
                         "0.2s:type:\\r", "--at", "0.4s:type:\\r", "--until", "0.6s", "--serial-log", "log.txt",
                         "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto frames = dumps(Sandbox::read(box.path("log.txt")));
  ASSERT_EQ(frames.size(), 2u);
  const double c1 = centroid(frames[0], 0), c2 = centroid(frames[1], 0);
  // Each dump holds the last readout before its CR: the spot's mean over that exposure,
  // 200 px/s x (0.2 s - 4.2 ms) + 20 = about 59.2; the two are 0.2 s = 40 pixels apart.
  EXPECT_NEAR(c1, 20 + 200 * 0.2 - 200 * 0.0042, 1.0);
  EXPECT_NEAR(c2 - c1, 40.0, 0.5);
  // A moving edge: lit from the edge to the right end, so the lit pixels count down.
  const SimRun e = box.sim({"--scene", "moving-edge,speed=100,from=10,level=0.9,background=0", "--at", "0.2s:type:\\r",
                         "--until", "0.4s", "--serial-log", "edge.txt", "--quiet"});
  ASSERT_EQ(e.status, 0) << e.err;
  const auto ef = dumps(Sandbox::read(box.path("edge.txt")));
  ASSERT_EQ(ef.size(), 1u);
  const int lit = static_cast<int>(std::count_if(ef[0].begin(), ef[0].end(), [](int v) { return v > 500; }));
  EXPECT_NEAR(lit, 128 - 30, 1);  // the edge at pixel 10 + 100 x 0.2
}

TEST(SimChecks, SceneSwitchesAtTheGivenTimes) {
  Sandbox box;
  std::string dark_line, lit_line;
  for (int k = 0; k < 128; ++k) {
    dark_line += "0 ";
    lit_line += "0.5 ";
  }
  // Keyframes: dark at 0 s, half scale at 1 s (relative to the switch at 0.5 s).
  box.write("fade.scene", "# fade\n0s: " + dark_line + "\n1s: " + lit_line + "\n");
  const SimRun r = box.sim({"--scene", "bars", "--at", "0.2s:type:\\r", "--at", "0.4s:scene:dark", "--at",
                         "0.45s:type:\\r", "--at", "0.5s:scene-file:fade.scene", "--at", "1.0s:type:\\r", "--at",
                         "2.0s:type:\\r", "--until", "2.2s", "--serial-log", "log.txt", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = dumps(Sandbox::read(box.path("log.txt")));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0][0], 102);  // bars: 0.1 of full scale in pixels 0..15, 0.8 in 16..31
  EXPECT_EQ(f[0][16], 818);
  for (int v : f[1]) EXPECT_EQ(v, 0);
  // Half way through the fade (0.5 s after the switch): a quarter of full scale, within the
  // change of one exposure; after it, half scale.
  for (int v : f[2]) EXPECT_NEAR(v, 256, 6);
  for (int v : f[3]) EXPECT_NEAR(v, 512, 1);
}

TEST(SimChecks, SeededNoiseRepeatsAndAveragesOut) {
  Sandbox box;
  auto run = [&](const std::string &seed, const std::string &log) {
    const SimRun r = box.sim({"--scene", "flat", "--noise", "6", "--dark", "1200", "--seed", seed, "--at", "0.2s:type:\\r",
                           "--at", "0.4s:type:\\r", "--until", "0.6s", "--serial-log", log, "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dumps(Sandbox::read(box.path(log)));
  };
  const auto a = run("11", "a.txt"), b = run("11", "b.txt"), c = run("12", "c.txt");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a[0], a[1]);  // every frame its own noise
  // Mean of 256 samples: 511.5 (half scale at 8.333 ms) + 10 (1200 counts/s dark signal);
  // the standard error of the mean is 6 / 16.
  double sum = 0, sq = 0;
  for (const auto &f : a) {
    for (int v : f) {
      sum += v;
      sq += double(v) * v;
    }
  }
  const double mean = sum / 256, sd = std::sqrt(sq / 256 - mean * mean);
  EXPECT_NEAR(mean, 521.5, 1.5);
  EXPECT_NEAR(sd, 6.0, 1.0);
}

// ---- the shipped examples ----

TEST(SimChecks, ExampleScenarioFailsWhenItsReferenceIsWrong) {
  // The examples pass in their own ctest entries; with a reference frame off by more than its
  // tolerance the same scenario fails: the example checks what it says it checks.
  Sandbox box;
  fs::create_directories(box.path("ref"));
  for (const auto &e : fs::directory_iterator(kExamples / "ref")) fs::copy_file(e.path(), box.path("ref") / e.path().filename());
  fs::copy_file(kExamples / "knob-sweep.yaml", box.path("knob-sweep.yaml"));
  ASSERT_EQ(box.sim({"--scenario", "knob-sweep.yaml", "--quiet"}).status, 0);
  fs::copy_file(box.path("ref/flat-672.txt"), box.path("ref/flat-126.txt"), fs::copy_options::overwrite_existing);
  const SimRun r = box.sim({"--scenario", "knob-sweep.yaml", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "step 15 (expect-frame, knob-sweep.yaml line 23)")) << r.err;
}

}  // namespace
