// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::hub {

// What a token or password file holds, at most 64 KiB; "" with `error` set
// when the file cannot be read, holds nothing, or others than its owner
// may read it. `what` names the file in messages ("the token file").
std::string ReadSecretFile(const std::string& path, const std::string& what, std::string& error);
// Its first line: a password file's password.
std::string FirstLine(const std::string& text);

// The HTTP face's tokens: one bare token on the file's first line, as
// before, or one line for each person or program, "NAME TOKEN", so that
// the record says who asked. Lines that begin with '#' are comments.
class CTokens {
public:
    // "" when `text` is a token file, else what is wrong, by its line
    // (never with a token in it).
    std::string Parse(const std::string& text, const std::string& path);
    bool Empty() const { return m_tokens.empty(); }
    // The name of whom `presented` is the token of: "" for the bare token,
    // nothing when it is none of them. Each is compared in constant time.
    std::optional<std::string> Who(std::string_view presented) const;
    // The same, from an Authorization field's Bearer token.
    std::optional<std::string> WhoByBearer(std::string_view authorization) const;

private:
    struct Token {
        std::string name;
        std::string secret;
    };
    std::vector<Token> m_tokens;
};

}  // namespace vorn::hub
