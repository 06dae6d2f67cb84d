// SPDX-License-Identifier: MIT
// What the HTTP face asks of a request before it does anything for it,
// kept apart from the sockets: a page on another site, a name that is not
// the hub's (DNS rebinding) or a body that is no JSON is refused here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::hub {

// Whether a Host field names this hub: an address it was reached on
// (`local`, the connection's own address, without brackets), "localhost"
// where that is a loopback address, or one of `names`; with `port`, the
// port it listens on, where the field gives one (else 80 must be it).
bool HostIsOurs(std::string_view host, const std::string& local, uint16_t port,
                const std::vector<std::string>& names);
// Whether an Origin field is the hub's own: "http://" and the request's Host.
bool OriginIsOurs(std::string_view origin, std::string_view host);
// Whether a Content-Type is JSON: "application/json", parameters allowed.
bool IsJsonType(std::string_view contentType);
// Whether an Authorization field carries `token` by the Bearer scheme, the
// scheme's name in any case, in a time that tells nothing of the token.
bool BearerMatches(std::string_view authorization, const std::string& token);
// The token an Authorization field carries by the Bearer scheme; nothing for another scheme.
std::optional<std::string_view> BearerToken(std::string_view authorization);
// Whether two texts are equal, in a time that tells nothing of where they differ.
bool SameSecret(std::string_view a, std::string_view b);
// The HTTP status for what became of an ask.
int HttpStatusOf(int32_t code);
// A time as HTTP's Date field gives it: "Sun, 03 Jan 2027 19:50:09 GMT".
std::string HttpDate(std::time_t when);
// A time in seconds since 1970 as the UTC calendar has it, for any year.
struct CivilTime {
    int64_t year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 0 for Sunday
};
CivilTime CivilOf(int64_t seconds);

}  // namespace vorn::hub
