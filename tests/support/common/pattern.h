// Regular expressions for tests that check log lines and program output. <regex> costs several
// seconds of compile time in every source that instantiates it, so it is compiled here once and
// the tests hold an opaque pattern. ECMAScript syntax, as std::regex.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_PATTERN_H
#define QIVRA_TESTS_SUPPORT_COMMON_PATTERN_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qivra_test {

class pattern {
public:
    // A malformed expression throws std::regex_error, which fails the test that wrote it.
    explicit pattern(std::string_view expression);
    ~pattern();
    pattern(pattern &&) noexcept;
    pattern &operator=(pattern &&) noexcept;

    // The whole of `text` matches. On a match `groups` (when given) holds the whole match first,
    // then each group.
    bool matches(std::string_view text, std::vector<std::string> *groups = nullptr) const;
    // Some part of `text` matches; `groups` as above, of the first such part.
    bool found_in(std::string_view text, std::vector<std::string> *groups = nullptr) const;
    // Every match in `text` in order, each as its groups.
    std::vector<std::vector<std::string>> all_in(std::string_view text) const;

private:
    struct compiled;
    std::unique_ptr<compiled> compiled_;
};

// One-off forms of the above.
inline bool full_match(std::string_view text, std::string_view expression) {
    return pattern(expression).matches(text);
}
inline bool search(std::string_view text, std::string_view expression) {
    return pattern(expression).found_in(text);
}

}  // namespace qivra_test

#endif
