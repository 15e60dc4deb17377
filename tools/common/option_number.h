// A command-line option's number: the whole text must parse and lie within [low, high].
#ifndef QIVRA_TOOLS_COMMON_OPTION_NUMBER_H
#define QIVRA_TOOLS_COMMON_OPTION_NUMBER_H

#include <cerrno>
#include <cstdlib>

namespace tools {

inline bool option_number(const char *text, double low, double high, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

} // namespace tools

#endif
