// Line output of the demo: whole lines from any thread, never interleaved.
#ifndef QIVRA_TOOLS_USB_GAZE_DEMO_DEMO_OUTPUT_H
#define QIVRA_TOOLS_USB_GAZE_DEMO_DEMO_OUTPUT_H

namespace gaze_demo {

// printf-style; appends the newline and flushes, so that lines keep their order in a pipe.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gaze_demo

#endif
