// SIGINT, SIGTERM and (where there is one) SIGHUP while mmcread-sim writes a trace or a waveform:
// the first one ends the console as the end of input does, after the command in progress, so that
// the files are complete; the program then ends by that signal. A second one ends it at once.
#pragma once

namespace mmcsim {

// From now on the first of these signals turns standard input into an empty one.
void catch_stop_signals();

// The signal that ended the input, or 0.
int stop_signal();

// Ends the program by the signal that stopped it, as if it had not been caught; returns when there
// was none.
void end_by_stop_signal();

}  // namespace mmcsim
