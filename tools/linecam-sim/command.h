// The simulated board's command vocabulary: every action a person or a script takes on the
// board, whichever front end it comes from (`--at T:ACTION`, a scenario step, the web page and
// its API, the terminal's keys, a debugger's monitor), is one Command, read by one parser and
// carried out by one executor (Runner::execute). A front end only finds the command in its own
// form (a colon-separated option value, a YAML step, a JSON field, a key) and adds where it
// came from to a message; what a command means and what is wrong with it is said here.
//
// Text form: a verb, then its argument after a colon or a space ("knob:300" and "knob 300"
// are the same command):
//
//   press [LENGTH]      the button down now and up LENGTH later (default 50 ms)
//   down, up            the button down (PC4 low) / up
//   knob N              the knob's reading N, 0..1023; +N or -N turns it by N from where it is
//   type TEXT           TEXT typed at UART0 (C escapes \r \n \t \\ \xNN; ENTER is \r)
//   reset               a system reset of the board
//   scene NAME[,K=V..]  the light from now on (a built-in or moving scene, as --scene)
//   scene-file FILE     the light from a scene file
//   time                the simulated time now
//   until T             run to simulated time T, then pause
//   panel FILE          the panel as a person sees it, to FILE (.png, .pbm, .plain.pbm)
//   violations          the hardware-rule violations reported so far
//   stats               the run's figures (simulated time, readouts, display ticks, bytes)
//
// The first seven act on the board and can be scheduled at a time; the last five look at the
// run or control it, for the front ends that a person drives as it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/kernel/time.h"
#include "tools/lib/cli.h"
#include "tools/linecam-sim/scenes.h"

namespace linecam {

// How long a press holds the button down unless it says otherwise.
constexpr sim::Time kPressLength = 50 * sim::kMillisecond;
constexpr int kKnobMax = 1023;

struct Command {
  enum class Kind {
    kPress, kDown, kUp, kKnob, kType, kReset, kScene,  // the board
    kTime, kUntil, kPanel, kViolations, kStats,        // the run
  };
  Kind kind = Kind::kPress;
  sim::Time length = kPressLength;  // kPress
  int knob = 0;                     // kKnob: the reading, or the turn when relative
  bool relative = false;            // kKnob: "+N" / "-N"
  std::string text;                 // kType: the bytes, escapes resolved
  Light light;                      // kScene
  bool from_file = false;           // kScene: scene-file
  sim::Time until = 0;              // kUntil
  std::string path;                 // kPanel

  // The commands that act on the board; the others look at the run or control it.
  bool on_board() const { return kind <= Kind::kScene; }
  // A reset restarts the processor, which must not happen inside a simulation step: it is
  // carried out from the controlling side, between slices.
  bool between_slices() const { return kind == Kind::kReset || !on_board(); }

  // The commands, each with its value checked as the parser checks it; throw CommandError.
  static Command press(sim::Time length = kPressLength);
  static Command button(bool down);
  static Command knob_to(long long reading);
  static Command knob_by(long long turn);
  static Command type(std::string bytes);
  static Command scene(const std::string &text);  // NAME[,KEY=VALUE...]
  static Command scene_file(const std::string &path);
  static Command of_light(Light light, bool from_file);  // a light read by a scenario step
  static Command simple(Kind kind);  // reset, time, violations, stats
  static Command run_until(sim::Time t);
  static Command panel(const std::string &path);
};

// A command that is not one, or a value it does not take: the reason, in the words every
// front end shows (after its own "where": the option and value, the file and line, the field).
class CommandError : public BadValue {
 public:
  using BadValue::BadValue;
};

// Which commands a front end takes.
enum class CommandSet {
  kBoard,    // --at, scenario steps: the board's commands, files allowed
  kPage,     // the web page: every command that neither reads nor writes a file
  kMonitor,  // a person at a debugger: every command
};

// "knob 300", "knob:300", "press 200ms", "type:\r", "scene moving-spot,speed=200", "until 5s".
// Throws CommandError.
Command parse_command(std::string_view text, CommandSet set = CommandSet::kMonitor);

// The command in the parser's own spelling (verb, a space, the argument), such that
// parse_command(spell(c)) == c.
std::string spell(const Command &c);
// The verb alone ("press", "scene-file").
std::string_view verb(Command::Kind k);
// Every command of a set, one per line, "  VERB ARG   what it does": for help texts.
std::string command_help(CommandSet set);

bool operator==(const Command &a, const Command &b);  // lights by what they were made from

}  // namespace linecam
