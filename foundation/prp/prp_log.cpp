// The codec's failure line.
#include "foundation/prp/prp_log.h"

#include <cstdio>

namespace prp_log {

void failure(const logging_setup &logging, prp_error_t error, const char *unit, int line,
             const char *function) {
    if (logging.log == nullptr) return;
    char text[1025];
    std::snprintf(text, sizeof text, "%s (%08x)", prp_error_name(error), unsigned(error));
    char file[1024];
    std::snprintf(file, sizeof file, "%s(%i)", unit, line);
    logging_tag_list tags{};
    tags.count = 1;
    tags.tags[0] = "PRP";
    logging_metadata attributes{};
    attributes.count = 2;
    attributes.pairs[0] = {"FileName", file};
    attributes.pairs[1] = {"Function", function};
    logging.log(LOGGING_LEVEL_ERROR, logging.user, logging.tag, text, tags, &attributes);
}

} // namespace prp_log
