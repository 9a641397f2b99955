// Ending a run on a signal, the same way in every tool: SIGINT, SIGTERM and SIGHUP only set a
// flag that the tool's loop polls, so what was captured so far is still written; the exit
// status is then 128 + the signal (130 for Ctrl-C). SIGPIPE is ignored (a closed pipe is an
// output that could not be written).
#pragma once

#include <atomic>

namespace linecam {

// A second signal a second or more after the first (a run that does not stop by itself) ends
// the process at once with 128 + the signal, after `on_repeat` (async-signal-safe) if set.
void install_stop_signals(void (*on_repeat)(int signal) = nullptr);
bool stop_requested();
// As if a signal had come: with 0 the status stays that of a normal end; with a signal (a
// Ctrl-C read from a raw terminal: SIGINT) it is 128 + that signal.
void request_stop(int signal = 0);
// The signal that asked for the stop, or 0.
int stop_signal();
// 128 + stop_signal(), or 0 when no signal asked for a stop.
int interrupted_status();
// The flag itself, for code that takes an atomic flag to poll.
const std::atomic<bool> &stop_flag();

}  // namespace linecam
