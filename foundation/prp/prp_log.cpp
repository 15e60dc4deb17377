// The failure line of the codec and of the PRP client.
#include "foundation/qivra_build.h"
#include "foundation/prp/prp_log.h"

#include <cstdio>

namespace prp_log {

void failure_line(const logging_setup &logging, const char *name, uint32_t value, const char *tag,
                  const char *unit, int line, const char *function, logging_level level) {
    // With no log function in the hook, the call returns before any formatting.
    if (logging.log == nullptr) return;
    char text[1025];
    // An over-long name is cut to fit the buffer by snprintf. The value prints as 8 zero-padded
    // hex digits, e.g. 4 gives "00000004".
    std::snprintf(text, sizeof text, "%s (%08x)", name, unsigned(value));
    char file[1024];
    std::snprintf(file, sizeof file, "%s(%i)", unit, line);
    logging_tag_list tags{};
    tags.count = 1;
    tags.tags[0] = tag;
    logging_metadata attributes{};
    attributes.count = 2;
    // `file` points into this stack frame and is valid only for the duration of the log call.
    attributes.pairs[0] = {"FileName", file};
    attributes.pairs[1] = {"Function", function};
    logging.log(level, logging.user, logging.tag, text, tags, &attributes);
}

void failure(const logging_setup &logging, prp_error_t error, const char *unit, int line,
             const char *function) {
    // Logs at the default error level under the tag "PRP", with the result's name and its numeric
    // value.
    failure_line(logging, prp_error_name(error), uint32_t(error), "PRP", unit, line, function);
}

} // namespace prp_log
