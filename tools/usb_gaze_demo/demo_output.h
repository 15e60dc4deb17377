// Line output of the demo: whole lines from any thread, never interleaved.
#pragma once

namespace gaze_demo {

// printf-style; appends the newline and flushes, so that lines keep their order in a pipe.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gaze_demo
