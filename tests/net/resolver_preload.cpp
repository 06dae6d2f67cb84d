// SPDX-License-Identifier: MIT
// Loaded into vorn-cmd with LD_PRELOAD: a resolver for the names of the
// hostile network tests, each of which plays a kind of trouble.
//   slow.vorn-test   never answers (10 s, longer than any bound of the link)
//   dual.vorn-test   the addresses in VORN_TEST_ADDRESSES, "IP:PORT,IP:PORT",
//                    in that order (a first one that drops packets, say)
// Every other name goes to the system's resolver.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

addrinfo* Entry(const std::string& address) {
    // One block for the entry and its address, as the system's resolver
    // allocates them, so that its freeaddrinfo frees ours too.
    const size_t colon = address.rfind(':');
    auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    auto* in = reinterpret_cast<sockaddr_in*>(entry + 1);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in->sin_addr);
    entry->ai_family = AF_INET;
    entry->ai_socktype = SOCK_STREAM;
    entry->ai_protocol = IPPROTO_TCP;
    entry->ai_addr = reinterpret_cast<sockaddr*>(in);
    entry->ai_addrlen = sizeof(sockaddr_in);
    return entry;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    if (node != nullptr && std::strcmp(node, "slow.vorn-test") == 0) {
        ::sleep(10);
        return EAI_AGAIN;
    }
    if (node != nullptr && std::strcmp(node, "dual.vorn-test") == 0) {
        const char* list = std::getenv("VORN_TEST_ADDRESSES");
        std::string rest = list != nullptr ? list : "";
        addrinfo** tail = result;
        *result = nullptr;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            *tail = Entry(rest.substr(0, comma));
            tail = &(*tail)->ai_next;
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
        return *result != nullptr ? 0 : EAI_NONAME;
    }
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}
