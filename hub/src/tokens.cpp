// SPDX-License-Identifier: MIT
#include <sstream>

#include "http_rules.h"
#include "token_file.h"

namespace vorn::hub {
namespace {

// Reads the token file's text into name and secret pairs and finds whose token a request presents.
// Parse picks one of two forms by the first line: a bare token, kept under an empty name, or NAME
// TOKEN lines. WhoByBearer takes the token out of the header's value and hands it to Who, which
// compares it with the stored ones. Parse fills the list that Who reads without a lock, so it must
// not run beside it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// Lines are split at '\n', so a file with Windows line ends leaves a '\r' here that would
// otherwise become part of the token.
std::string WithoutEnd(std::string line) {
    while (!line.empty() && (line.back() == '\r' || IsSpace(line.back()))) {
        line.pop_back();
    }
    return line;
}

bool IsTokenName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '@';
        if (!fits) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Without a line end find_first_of gives npos, and substr then takes the whole text.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string CTokens::Parse(const std::string& text, const std::string& path) {
    m_tokens.clear();
    const std::string first = WithoutEnd(FirstLine(text));
    // One word on the first line settles the form, and later lines are not read. A space, a tab or
    // a leading '#' there means NAME TOKEN lines; an empty first line is an error even if more
    // follows.
    if (first.find_first_of(" \t") == std::string::npos && first.rfind('#', 0) != 0) {
        if (first.empty()) {
            return path + " holds nothing on its first line";
        }
        m_tokens.push_back(Token{"", first});
        return "";
    }
    std::istringstream lines(text);
    std::string line;
    // Comments and blank lines are counted too, so the number in a message matches the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        line = WithoutEnd(line);
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        const size_t gap = line.find_first_of(" \t", start);
        // In "  anna   abc" start is 2, gap 6 and secret 9, giving "anna" and "abc". A line of one
        // word has no gap, which leaves secret at npos and is refused below.
        const size_t secret = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (secret == std::string::npos || line.find_first_of(" \t", secret) != std::string::npos) {
            // A failed parse leaves no tokens at all, not those of the lines before the bad one.
            m_tokens.clear();
            return where + "a line is NAME TOKEN: a name, a space, and a token without spaces";
        }
        Token token{line.substr(start, gap - start), line.substr(secret)};
        if (!IsTokenName(token.name)) {
            m_tokens.clear();
            return where + "a name is 1 to 64 of A-Z a-z 0-9 _ - . @";
        }
        // Two names with one token could not be told apart in the record, so the secrets are
        // compared as well as the names.
        for (const Token& other : m_tokens) {
            if (other.name == token.name || SameSecret(other.secret, token.secret)) {
                m_tokens.clear();
                return where + (other.name == token.name
                                    ? "the name " + token.name + " is given twice"
                                    : "two names have the same token: each needs its own");
            }
        }
        m_tokens.push_back(std::move(token));
    }
    return m_tokens.empty() ? path + " holds no NAME TOKEN line" : "";
}

std::optional<std::string> CTokens::Who(std::string_view presented) const {
    std::optional<std::string> who;
    for (const Token& token : m_tokens) {  // every one, whichever matches
        // The comparison stands before !who on purpose: the other way round, the tokens after a
        // match would be skipped and the time taken would tell the match's place.
        if (SameSecret(presented, token.secret) && !who) {
            who = token.name;
        }
    }
    return who;
}

// Nothing means no match, while "" is a match of the bare token: test the optional, not whether
// the name is empty.
std::optional<std::string> CTokens::WhoByBearer(std::string_view authorization) const {
    const std::optional<std::string_view> presented = BearerToken(authorization);
    return presented ? Who(*presented) : std::nullopt;
}

}  // namespace vorn::hub
