/*
 * This wraps std::regex in pattern's hidden compiled struct, so <regex> is instantiated in this
 * one source only. Every query runs on string_view iterators without copying the text. Each
 * match's sub-matches are turned into strings through take_groups.
 */
#include "tests/support/common/pattern.h"

#include <regex>

namespace qivra_test {

struct pattern::compiled {
    std::regex regex;
};

namespace {

// The vector is cleared first, so a reused vector holds only this match. Entry 0 is the whole
// match, and a group that took no part becomes an empty string.
void take_groups(const std::match_results<std::string_view::const_iterator> &m,
                 std::vector<std::string> *groups) {
    if (!groups) return;
    groups->clear();
    for (const auto &g : m)
        groups->push_back(g.str());
}

}  // namespace

pattern::pattern(std::string_view expression)
    : compiled_(new compiled{std::regex(expression.begin(), expression.end())}) {}

// These are defaulted here, where compiled is a complete type, so unique_ptr can delete it.
pattern::~pattern() = default;
pattern::pattern(pattern &&) noexcept = default;
pattern &pattern::operator=(pattern &&) noexcept = default;

bool pattern::matches(std::string_view text, std::vector<std::string> *groups) const {
    std::match_results<std::string_view::const_iterator> m;
    // regex_match succeeds only when the whole text matches. On failure `groups` keeps whatever it
    // held before.
    if (!std::regex_match(text.begin(), text.end(), m, compiled_->regex)) return false;
    take_groups(m, groups);
    return true;
}

bool pattern::found_in(std::string_view text, std::vector<std::string> *groups) const {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, compiled_->regex)) return false;
    take_groups(m, groups);
    return true;
}

// Matches are taken left to right without overlapping, and the result is empty when nothing
// matches.
std::vector<std::vector<std::string>> pattern::all_in(std::string_view text) const {
    std::vector<std::vector<std::string>> all;
    using iterator = std::regex_iterator<std::string_view::const_iterator>;
    for (iterator it(text.begin(), text.end(), compiled_->regex), end; it != end; ++it) {
        all.emplace_back();
        take_groups(*it, &all.back());
    }
    return all;
}

}  // namespace qivra_test
