// SPDX-License-Identifier: MIT
#include "http_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "vorn/error.h"

namespace vorn::hub {
namespace {

// Decides whether a request's Host, Origin, Content-Type and Authorization texts are acceptable,
// and turns result codes and times into HTTP's terms. The field checks are pure functions over
// string views: they trim blanks, compare names without regard to case and hold no state.
// BearerMatches takes the token out through BearerToken and compares it with SameSecret, while
// HttpDate formats what CivilOf computes.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsLoopbackAddress(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

}  // namespace

bool HostIsOurs(std::string_view host, const std::string& local, uint16_t port,
                const std::vector<std::string>& names) {
    host = Trimmed(host);
    std::string_view name;
    std::string_view given;
    // A bracketed IPv6 address has colons of its own, so the port is looked for after the bracket:
    // "[::1]:8080" gives name "::1" and port text "8080".
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        given = rest.empty() ? rest : rest.substr(1);
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" leaves an empty name and
        // is refused below.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        given = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    }
    if (name.empty()) {
        return false;
    }
    // A trailing colon with no digits, as in "cell:", counts as no port given.
    if (given.empty()) {
        if (port != 80) {
            // The length and digit tests must come before std::stoul, which would throw on text
            // that is no number or is too large.
            return false;
        }
    } else if (given.size() > 5 || !std::all_of(given.begin(), given.end(), [](char c) {
                   return c >= '0' && c <= '9';
               }) || std::stoul(std::string(given)) != port) {
        return false;
    }
    if (SameText(name, local) || (SameText(name, "localhost") && IsLoopbackAddress(local))) {
        return true;
    }
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& one) { return SameText(name, one); });
}

bool OriginIsOurs(std::string_view origin, std::string_view host) {
    origin = Trimmed(origin);
    host = Trimmed(host);
    constexpr std::string_view kScheme = "http://";
    return !host.empty() && origin.size() == kScheme.size() + host.size() &&
           SameText(origin.substr(0, kScheme.size()), kScheme) &&
           SameText(origin.substr(kScheme.size()), host);
}

bool IsJsonType(std::string_view contentType) {
    return SameText(Trimmed(contentType.substr(0, contentType.find(';'))), "application/json");
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
    authorization = Trimmed(authorization);
    constexpr std::string_view kScheme = "bearer ";
    // Trimming has already cut a lone "Bearer " to six characters, so it fails this test, and a
    // token that is returned is never empty. The view points into the caller's text.
    if (authorization.size() < kScheme.size() ||
        !SameText(authorization.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    return Trimmed(authorization.substr(kScheme.size()));
}

bool BearerMatches(std::string_view authorization, const std::string& token) {
    const std::optional<std::string_view> given = BearerToken(authorization);
    // The compare runs before has_value is looked at, so a field of another scheme goes through it
    // too.
    return SameSecret(given.value_or(std::string_view()), token) && given.has_value();
}

bool SameSecret(std::string_view a, std::string_view b) {
    // Unequal sizes mark a difference from the start, since the zero padding below would otherwise
    // make "a" equal to "a" followed by a zero byte. The loop has no early exit.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

int HttpStatusOf(int32_t code) {
    switch (code) {
        case 0:
            return 200;
        case kErrCommandTooLong:
        case kErrFrameByteInCommand:
            return 400;
        case kErrQueueFull:
            return 429;
        case kErrOpenPort:
        case kErrNotOpen:
        case kErrCancelled:
            return 503;
        case kErrNoResponse:
            return 504;
        default:
            return 502;  // the line failed
    }
}

CivilTime CivilOf(int64_t seconds) {
    // The civil date of a day count (days since 1970-01-01), in the proleptic Gregorian calendar.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 are moved down a day: -1 becomes day -1
    // with 86399 seconds, which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    CivilTime civil;
    civil.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Counts days from 0000-03-01 instead. With years starting in March the leap day comes last,
    // and 146097 days make one 400-year era.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 0 of 1970 has dayOfYear 306, so shifted is 10, the month 1
    // and the day 1; January and February then add one to the year.
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    civil.day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    civil.month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
    civil.hour = static_cast<int>(rest / 3600);
    civil.minute = static_cast<int>(rest / 60 % 60);
    civil.second = static_cast<int>(rest % 60);
    return civil;
}

std::string HttpDate(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime civil = CivilOf(static_cast<int64_t>(when));
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[civil.weekday],
                  civil.day, kMonths[civil.month - 1], static_cast<long long>(civil.year),
                  civil.hour, civil.minute, civil.second);
    return text;
}

}  // namespace vorn::hub
