// The board's command vocabulary (tools/linecam-sim/command.h): the parser's spellings and its
// reasons, and every front end (--at, a scenario step, a web request, a key) reaching the one
// executor with the same command for the same action.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/temp_dir.h"
#include "tools/linecam-sim/command.h"
#include "tools/linecam-sim/keys.h"
#include "tools/linecam-sim/options.h"
#include "tools/linecam-sim/runner.h"
#include "tools/linecam-sim/web.h"

namespace linecam {
namespace {

using K = Command::Kind;
using test::slurp;
using test::TempDir;

TEST(CommandParser, EverySpellingOfEveryCommand) {
  TempDir d;
  d.write("flat.scene", [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "0.5 ";
    return s;
  }());
  const std::string flat = d.file("flat.scene");
  struct Case {
    std::string text;
    K kind;
    std::string spelled;  // spell() of the command: the parser's own form
  };
  const std::vector<Case> cases = {
      {"press", K::kPress, "press"},
      {"  press  ", K::kPress, "press"},
      {"press:200ms", K::kPress, "press 200ms"},  // the --at form
      {"press 1.5s", K::kPress, "press 1500ms"},
      {"press 50ms", K::kPress, "press"},  // the default length, said
      {"down", K::kDown, "down"},
      {"up", K::kUp, "up"},
      {"knob:300", K::kKnob, "knob 300"},
      {"knob 300", K::kKnob, "knob 300"},
      {"knob:  0 ", K::kKnob, "knob 0"},
      {"knob 1023", K::kKnob, "knob 1023"},
      {"knob +10", K::kKnob, "knob +10"},  // turns, as the arrow keys do
      {"knob:-100", K::kKnob, "knob -100"},
      {"type:\\r", K::kType, "type \\r"},
      {"type hello, world ", K::kType, "type hello, world "},  // TEXT keeps its spaces and commas
      {"type:a:b", K::kType, "type a:b"},
      {"type \\x41\\\\\\t", K::kType, "type A\\\\\\t"},
      {"reset", K::kReset, "reset"},
      {"scene edge", K::kScene, "scene edge"},
      {"scene:moving-spot,speed=200,width=6", K::kScene, "scene moving-spot,speed=200,width=6"},
      {"scene-file:" + flat, K::kScene, "scene-file " + flat},
      {"time", K::kTime, "time"},
      {"until 5s", K::kUntil, "until 5s"},
      {"until:1.5s", K::kUntil, "until 1500ms"},
      {"until 2.5ns", K::kUntil, "until 2.500ns"},  // time counts picoseconds
      {"panel out/shot.png", K::kPanel, "panel out/shot.png"},
      {"panel:x.plain.pbm", K::kPanel, "panel x.plain.pbm"},
      {"violations", K::kViolations, "violations"},
      {"stats", K::kStats, "stats"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Command got = parse_command(c.text);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(spell(got), c.spelled);
    EXPECT_TRUE(parse_command(spell(got)) == got) << "read back from '" << spell(got) << "'";
  }
  // What the parser resolves, beyond its spelling.
  EXPECT_EQ(parse_command("type:\\r").text, "\r");
  EXPECT_EQ(parse_command("press 200ms").length, 200 * sim::kMillisecond);
  EXPECT_EQ(parse_command("press").length, kPressLength);
  const Command turn = parse_command("knob -100");
  EXPECT_TRUE(turn.relative);
  EXPECT_EQ(turn.knob, -100);
  EXPECT_FALSE(parse_command("knob 100").relative);
  EXPECT_EQ(parse_command("until 5s").until, 5 * sim::kSecond);
  EXPECT_NE(parse_command("scene edge").light.source, nullptr);
}

TEST(CommandParser, ReasonsForBadCommands) {
  const std::string board = "press [LENGTH], down, up, knob N, type TEXT, reset, scene NAME or scene-file FILE";
  const std::string page = "press [LENGTH], down, up, knob N, type TEXT, reset, scene NAME, time, until T, violations or stats";
  const std::string all = "press [LENGTH], down, up, knob N, type TEXT, reset, scene NAME, scene-file FILE, time, until T, "
                          "panel FILE, violations or stats";
  struct Case {
    std::string text;
    CommandSet set;
    std::string message;  // the whole reason, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"", CommandSet::kMonitor, "no action given (" + all + ")"},
      {"jump", CommandSet::kMonitor, "unknown action 'jump' (" + all + ")"},
      {"jump", CommandSet::kBoard, "unknown action 'jump' (" + board + ")"},
      {"Press", CommandSet::kMonitor, "unknown action 'Press' ..."},  // verbs are lower case
      {"knob", CommandSet::kMonitor, "knob needs a reading 0..1023 (or +N, -N to turn it)"},
      {"knob 1024", CommandSet::kMonitor, "knob reading '1024': must be 0..1023"},
      {"knob:lots", CommandSet::kMonitor, "knob reading 'lots': not an integer (must be 0..1023)"},
      {"knob 3.5", CommandSet::kMonitor, "knob reading '3.5': not an integer (must be 0..1023)"},
      {"knob +2000", CommandSet::kMonitor, "knob turn '+2000': must be 0..1023"},
      {"press 0ms", CommandSet::kMonitor, "press length '0ms': must be longer than 0 and at most 10min"},
      {"press 11min", CommandSet::kMonitor, "press length '11min': must be longer than 0 and at most 10min"},
      {"press soon", CommandSet::kMonitor, "press length 'soon': ..."},
      {"down now", CommandSet::kMonitor, "down takes no value (given 'now')"},
      {"reset:all", CommandSet::kMonitor, "reset takes no value (given 'all')"},
      {"type", CommandSet::kMonitor, "nothing to type (empty text)"},
      {"type:", CommandSet::kMonitor, "nothing to type (empty text)"},
      // The text as messages show bytes: its backslash doubled (cli::escape).
      {"type a\\q", CommandSet::kMonitor, "'a\\\\q': unknown escape \\q (\\r \\n \\t \\\\ \\xNN)"},
      {"scene nosuch", CommandSet::kMonitor, "unknown scene 'nosuch' ..."},
      {"scene moving-spot,speed=fast", CommandSet::kMonitor, "speed: 'fast': not a number ..."},
      {"scene-file", CommandSet::kMonitor, "scene-file needs a file name"},
      {"scene-file:/nonexistent/x.scene", CommandSet::kMonitor, "..."},
      {"until", CommandSet::kMonitor, "until needs a time (such as 5s)"},
      {"until later", CommandSet::kMonitor, "time 'later': ..."},
      {"panel", CommandSet::kMonitor, "panel needs a file name (.png, .pbm, .plain.pbm)"},
      {"panel shot.gif", CommandSet::kMonitor,
       "unknown image type of 'shot.gif' (use .png, .pbm for raw PBM (P4) or .plain.pbm for plain PBM (P1))"},
      // Which front end takes which command.
      {"time", CommandSet::kBoard, "'time' looks at the run and cannot be scheduled (" + board + ")"},
      {"until 1s", CommandSet::kBoard, "'until' looks at the run and cannot be scheduled (" + board + ")"},
      {"panel x.png", CommandSet::kBoard, "'panel' looks at the run and cannot be scheduled (" + board + ")"},
      {"panel x.png", CommandSet::kPage, "'panel' uses a file on the simulator's machine and is not taken here (" + page + ")"},
      {"scene-file x", CommandSet::kPage,
       "'scene-file' uses a file on the simulator's machine and is not taken here (" + page + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_command(c.text, c.set);
      ADD_FAILURE() << "accepted";
    } catch (const CommandError &e) {
      const std::string what = e.what();
      if (c.message.ends_with("...")) {
        EXPECT_TRUE(what.starts_with(c.message.substr(0, c.message.size() - 3))) << what;
      } else {
        EXPECT_EQ(what, c.message);
      }
    }
  }
  // The commands each set does take.
  EXPECT_NO_THROW(parse_command("knob 3", CommandSet::kBoard));
  EXPECT_NO_THROW(parse_command("until 1s", CommandSet::kPage));
  EXPECT_NO_THROW(parse_command("scene edge", CommandSet::kPage));
}

// ---- the executor ----

TEST(CommandExecutor, CarriesOutEachCommandOnTheBoard) {
  TempDir d;
  Runner run(parse_options({"--until", "500ms", "--quiet", "--serial-log", d.file("s.log")}), Runner::Mode::kBatch);
  run.set_message_sink([](const std::string &) {});
  ASSERT_EQ(run.run(), 0);
  sim::Board &b = run.board();
  auto exec = [&](const std::string &text) { return run.execute(parse_command(text)); };

  EXPECT_EQ(exec("knob 1000"), "");
  EXPECT_EQ(b.knob(), 1000);
  exec("knob +100");  // a turn stops at the end of the knob's travel
  EXPECT_EQ(b.knob(), 1023);
  exec("knob -1023");
  EXPECT_EQ(b.knob(), 0);
  exec("knob -10");
  EXPECT_EQ(b.knob(), 0);

  exec("down");
  EXPECT_TRUE(b.button_pressed());
  exec("up");
  EXPECT_FALSE(b.button_pressed());
  exec("press 20ms");  // down now, up 20 ms later
  EXPECT_TRUE(b.button_pressed());
  b.run_for(19 * sim::kMillisecond);
  EXPECT_TRUE(b.button_pressed());
  b.run_for(2 * sim::kMillisecond);
  EXPECT_FALSE(b.button_pressed());

  exec("type ab\\r");
  EXPECT_EQ(b.uart(0).typing(), 3u);
  exec("scene edge");
  EXPECT_EQ(run.light_label(), "edge");

  EXPECT_EQ(exec("time"), "simulated time " + sim::format_time(b.now()));
  EXPECT_EQ(exec("violations"), "no hardware-rule violations");
  EXPECT_TRUE(exec("stats").starts_with("simulated 0.521 s in ")) << exec("stats");

  const std::string png = d.file("panel.png");
  EXPECT_EQ(exec("panel " + png), "panel at " + sim::format_time(b.now()) + " written to " + png);
  EXPECT_EQ(slurp(png).substr(1, 3), "PNG");
  EXPECT_THROW(exec("panel " + d.file("no/such/dir/p.png")), CommandError);
}

// ---- every front end, one command ----

// "http://127.0.0.1:PORT", as the client takes it.
std::string origin(const WebFront &front) {
  std::string url = front.url();
  if (url.ends_with("/")) url.pop_back();
  return url;
}

// A batch run paced in real time with its web page on an ephemeral port, the run (or `body`,
// given the runner) on a thread of its own. finish(), or the end of the fixture, lets the run
// go on at full speed to its end and joins the thread.
struct PagedRun {
  PagedRun(const std::string &until, const std::string &log, std::function<void(Runner &)> body = {})
      : run(parse_options({"--until", until, "--speed", "realtime", "--quiet", "--serial-log", log}),
            Runner::Mode::kBatch),
        front(run, web::parse_endpoint("0"), run.options()) {
    front.start();
    run.set_driver(&front);
    if (!body) {
      run.set_message_sink([](const std::string &) {});
      body = [](Runner &r) { r.run(); };
    }
    loop = std::thread([this, body] { body(run); });
    client = std::make_unique<httplib::Client>(origin(front));
  }
  PagedRun(const PagedRun &) = delete;
  PagedRun &operator=(const PagedRun &) = delete;
  ~PagedRun() { finish(); }
  void finish() {
    if (!loop.joinable()) return;
    client->Post("/api/pacing", R"({"mode": "max"})", "application/json");
    loop.join();
  }

  Runner run;
  WebFront front;
  std::thread loop;
  std::unique_ptr<httplib::Client> client;
};

// An action in each front end's own form ("" where it has none); `spelled` is the command.
struct FrontEndRow {
  std::string at;      // --at T:ACTION, after "T:"
  std::string step;    // a scenario step
  std::string path;    // a web request: POST path and body
  std::string body;
  std::string key;     // bytes from the terminal
  std::string spelled;
};

const std::vector<FrontEndRow> &front_end_rows() {
  static const std::vector<FrontEndRow> rows = {
      {"press", "press", "/api/press", "", "\x10", "press"},
      {"press:200ms", "press: {length: 200ms}", "/api/command", "press 200ms", "", "press 200ms"},
      {"down", "set-control: {part: button, value: 1}", "/api/button", R"({"pressed": true})", "", "down"},
      {"up", "set-control: {part: button, value: 0}", "/api/button", R"({"pressed": false})", "", "up"},
      {"knob:300", "set-control: {part: knob, value: 300}", "/api/knob", R"({"value": 300})", "", "knob 300"},
      {"knob:+10", "", "/api/command", "knob +10", "\x1b[C", "knob +10"},
      {"knob:-100", "", "/api/command", "knob -100", "\x1b[B", "knob -100"},
      {"type:\\r", "write-serial: \"\\r\"", "/api/serial", "\r", "", "type \\r"},
      {"scene:edge", "set-light: {scene: edge}", "/api/scene", R"({"name": "edge"})", "", "scene edge"},
      {"scene:moving-spot,speed=200", "set-light: {scene: moving-spot, speed: 200}", "/api/scene",
       R"({"name": "moving-spot,speed=200"})", "", "scene moving-spot,speed=200"},
      {"reset", "reset", "/api/reset", "", "\x12", "reset"},
  };
  return rows;
}

std::vector<std::string> expected(bool (*has)(const FrontEndRow &)) {
  std::vector<std::string> out;
  for (const auto &r : front_end_rows()) {
    if (has(r)) out.push_back(r.spelled);
  }
  return out;
}

// The commands a run carries out, as spelled, in order.
std::vector<std::string> commands_of_run(Runner &r) {
  std::vector<std::string> log;
  r.set_command_listener([&log](const Command &c) { log.push_back(spell(c)); });
  r.set_message_sink([](const std::string &) {});
  r.run();
  return log;
}

TEST(CommandFrontEnds, AtOptionScenarioWebAndKeysGiveTheSameCommand) {
  TempDir d;
  const std::string log = d.file("serial.log");

  // --at: one action every 100 ms.
  std::vector<std::string> args = {"--until", "2s", "--quiet", "--serial-log", log};
  int n = 0;
  for (const auto &r : front_end_rows()) {
    if (r.at.empty()) continue;
    args.push_back("--at");
    args.push_back(std::to_string(++n) + "00ms:" + r.at);
  }
  {
    Runner run(parse_options(args), Runner::Mode::kBatch);
    EXPECT_EQ(commands_of_run(run), expected([](const FrontEndRow &r) { return !r.at.empty(); }));
  }

  // Scenario steps, 100 ms apart.
  std::string yaml = "steps:\n";
  for (const auto &r : front_end_rows()) {
    if (!r.step.empty()) yaml += "  - " + r.step + "\n  - delay: 100ms\n";
  }
  const std::string scenario = d.write("all.yaml", yaml);
  {
    Runner run(parse_options({"--scenario", scenario, "--until", "3s", "--quiet", "--serial-log", log}),
               Runner::Mode::kBatch);
    EXPECT_EQ(commands_of_run(run), expected([](const FrontEndRow &r) { return !r.step.empty(); }));
  }

  // Web requests, one after the other (each is carried out before its reply).
  {
    std::vector<std::string> got;
    PagedRun page("3s", log, [&](Runner &run) { got = commands_of_run(run); });
    for (const auto &r : front_end_rows()) {
      if (r.path.empty()) continue;
      const auto reply = page.client->Post(r.path, r.body, r.body.starts_with("{") ? "application/json" : "text/plain");
      EXPECT_TRUE(reply && reply->status == 200) << r.path << " " << r.body << ": " << (reply ? reply->body : "no reply");
    }
    page.finish();  // on to the end
    EXPECT_EQ(got, expected([](const FrontEndRow &r) { return !r.path.empty(); }));
  }

  // Keys.
  std::vector<std::string> keys;
  KeyDecoder decoder;
  for (const auto &r : front_end_rows()) {
    if (r.key.empty()) continue;
    for (const auto &k : decoder.feed(r.key)) {
      ASSERT_EQ(k.kind, KeyDecoder::Key::Kind::kCommand) << r.spelled;
      keys.push_back(spell(k.command));
    }
  }
  EXPECT_EQ(keys, expected([](const FrontEndRow &r) { return !r.key.empty(); }));
}

TEST(CommandFrontEnds, BadValuesGetTheVocabularysWordsEverywhere) {
  TempDir d;
  // --at and a scenario step: the place, then the vocabulary's reason.
  try {
    parse_options({"--at", "1s:knob:2000"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError &e) {
    EXPECT_EQ(std::string(e.what()), "--at: '1s:knob:2000': knob reading '2000': must be 0..1023");
  }
  const std::string scenario = d.write("bad.yaml", "steps:\n  - set-control: {part: knob, value: 2000}\n");
  try {
    parse_options({"--scenario", scenario});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError &e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("bad.yaml:2:38: step 1 (set-control): value: knob reading '2000': must be 0..1023"))
        << e.what();
  }
  // The web page: 400 with the same reason, after the field.
  PagedRun page("1s", d.file("s.log"));
  httplib::Client &client = *page.client;
  auto error_of = [&](const std::string &path, const std::string &body) {
    const auto reply = client.Post(path, body, "application/json");
    if (!reply) return std::string("no reply");
    EXPECT_EQ(reply->status, 400) << path << " " << body;
    return nlohmann::json::parse(reply->body, nullptr, false).value("error", std::string("?"));
  };
  EXPECT_EQ(error_of("/api/knob", R"({"value": 2000})"), "value: knob reading '2000': must be 0..1023");
  EXPECT_EQ(error_of("/api/command", "knob 2000"), "knob reading '2000': must be 0..1023");
  EXPECT_TRUE(error_of("/api/command", "panel x.png")
                  .starts_with("'panel' uses a file on the simulator's machine and is not taken here ("));
  EXPECT_EQ(error_of("/api/serial", ""), "body: nothing to type (empty text)");
}

// The run's commands through the page: until pauses there, and time, stats and violations say
// what they see.
TEST(CommandFrontEnds, UntilPausesAtItsTimeAndTheQueriesSayWhatTheySee) {
  TempDir d;
  PagedRun page("2s", d.file("s.log"));
  httplib::Client &client = *page.client;
  auto command = [&](const std::string &text) {
    const auto reply = client.Post("/api/command", text, "text/plain");
    EXPECT_TRUE(reply && reply->status == 200) << text << ": " << (reply ? reply->body : "no reply");
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(command("until 300ms")["reply"], "running until 0.300000000 s");
  auto paused_state = [&] {
    nlohmann::json state;
    for (int i = 0; i < 200; ++i) {  // at most 10 s of wall time for 0.7 s of real-time pacing
      state = nlohmann::json::parse(client.Get("/api/state")->body);
      if (state["pacing"] == "paused") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  };
  const nlohmann::json state = paused_state();
  ASSERT_EQ(state["pacing"], "paused");
  const double at = state["simulated_s"].get<double>();
  EXPECT_GE(at, 0.3);
  EXPECT_LT(at, 0.3 + 1e-5);  // the first instruction boundary at or after it
  // Paused: the time stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string time = command("time")["reply"];
  EXPECT_TRUE(time.starts_with("simulated time 0.300")) << time;
  EXPECT_EQ(nlohmann::json::parse(client.Get("/api/state")->body)["simulated_s"].get<double>(), at);
  const std::string stats = command("stats")["reply"];
  EXPECT_TRUE(stats.starts_with("simulated 0.300 s in ")) << stats;
  EXPECT_NE(stats.find(" readouts, "), std::string::npos) << stats;
  EXPECT_EQ(command("violations")["reply"], "no hardware-rule violations");
  // until a time already passed pauses at once; a later one runs on.
  EXPECT_EQ(command("until 100ms")["reply"].get<std::string>().substr(0, 10), "paused at ");
  EXPECT_EQ(command("until 1s")["reply"], "running until 1.000000000 s");
  const nlohmann::json again = paused_state();
  EXPECT_EQ(again["pacing"], "paused");
  EXPECT_GE(again["simulated_s"].get<double>(), 1.0);
  page.finish();  // on to the end at 2 s
  EXPECT_FALSE(page.run.hold_at().has_value());
}

}  // namespace
}  // namespace linecam
