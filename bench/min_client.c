/* SPDX-License-Identifier: MIT */
/* The least a client must do to talk to the controller, as the yardstick
 * of the benchmarks: commands from standard input, one a line, each sent as
 * a frame and its answer read up to the ETX and printed. PORT is a device
 * path (a terminal, set raw at 115200 baud), or tcp:HOST:PORT, or
 * telnet:HOST:PORT (Telnet's own sequences skipped, no options asked), or
 * http:HOST:PORT/NAME (vorn-hub's HTTP asks, on one kept-alive
 * connection). With --time it tells on standard error, "span START END",
 * the monotonic clock in nanoseconds at its first ask and its last answer,
 * so that a benchmark times the asks alone. */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* One HTTP ask on a kept-alive connection: the answer's text into `out`. */
static int http_ask(int fd, const char* host, const char* name, const char* command, size_t n,
                    char* out, size_t room) {
    char body[700];
    size_t b = 0;
    b += (size_t)snprintf(body, sizeof body, "{\"command\": \"");
    for (size_t i = 0; i < n && b < sizeof body - 8; ++i) {
        if (command[i] == '"' || command[i] == '\\') {
            body[b++] = '\\';
        }
        body[b++] = command[i];
    }
    b += (size_t)snprintf(body + b, sizeof body - b, "\"}");
    char request[1200];
    const int length = snprintf(request, sizeof request,
                                "POST /api/v1/controllers/%s/ask HTTP/1.1\r\nHost: %s\r\n"
                                "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                                name, host, b, body);
    if (write(fd, request, (size_t)length) != length) {
        return -1;
    }
    static char response[8192];
    static size_t have = 0;
    for (;;) {
        response[have] = '\0';
        char* end = strstr(response, "\r\n\r\n");
        if (end != NULL) {
            const char* field = strstr(response, "Content-Length: ");
            const size_t head = (size_t)(end + 4 - response);
            const size_t size = field != NULL ? strtoul(field + 16, NULL, 10) : 0;
            if (have >= head + size) {
                const char* answer = strstr(end, "\"answer\":\"");
                size_t told = 0;
                if (answer != NULL) {
                    answer += 10;
                    while (answer[told] != '"' && told < room - 1) {
                        ++told;
                    }
                    memcpy(out, answer, told);
                }
                out[told] = '\0';
                memmove(response, response + head + size, have - head - size);
                have -= head + size;
                return (int)told;
            }
        }
        struct pollfd entry = {fd, POLLIN, 0};
        if (have >= sizeof response - 1 || poll(&entry, 1, 5100) <= 0) {
            return -1;
        }
        const ssize_t r = read(fd, response + have, sizeof response - 1 - have);
        if (r <= 0) {
            return -1;
        }
        have += (size_t)r;
    }
}

static int open_tcp(const char* address) {
    char host[256];
    const char* colon = strrchr(address, ':');
    if (colon == NULL || (size_t)(colon - address) >= sizeof host) {
        return -1;
    }
    memcpy(host, address, (size_t)(colon - address));
    host[colon - address] = '\0';
    struct addrinfo hints = {0};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, colon + 1, &hints, &found) != 0) {
        return -1;
    }
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* Telnet's sequences out of the line data, in place; the state carries
 * over between reads. Returns the data bytes kept. */
static size_t strip_telnet(unsigned char* bytes, size_t length, int* state) {
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        switch (*state) {
            case 0: /* data */
                if (b == 255) {
                    *state = 1;
                } else {
                    bytes[kept++] = b;
                }
                break;
            case 1: /* after IAC */
                *state = b == 255 ? (bytes[kept++] = b, 0) : b == 250 ? 3 : b >= 251 ? 2 : 0;
                break;
            case 2: /* the option of WILL, WONT, DO, DONT */
                *state = 0;
                break;
            case 3: /* in a sub-negotiation */
                *state = b == 255 ? 4 : 3;
                break;
            default: /* IAC inside it */
                *state = b == 240 ? 0 : 3;
                break;
        }
    }
    return kept;
}

int main(int argc, char** argv) {
    const int timed = argc == 3 && strcmp(argv[2], "--time") == 0;
    if (argc != 2 && !timed) {
        fputs("usage: vorn-min-client PORT [--time] < commands\n", stderr);
        return 2;
    }
    const int telnet = strncmp(argv[1], "telnet:", 7) == 0;
    const int web = strncmp(argv[1], "http:", 5) == 0;
    char host[300] = "";
    const char* name = "";
    int fd = -1;
    if (web) {
        const char* slash = strchr(argv[1] + 5, '/');
        if (slash == NULL || (size_t)(slash - argv[1] - 5) >= sizeof host) {
            fputs("http:HOST:PORT/NAME\n", stderr);
            return 2;
        }
        memcpy(host, argv[1] + 5, (size_t)(slash - argv[1] - 5));
        name = slash + 1;
        fd = open_tcp(host);
    } else if (telnet || strncmp(argv[1], "tcp:", 4) == 0) {
        fd = open_tcp(argv[1] + (telnet ? 7 : 4));
    } else {
        fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios settings;
        if (fd >= 0 && tcgetattr(fd, &settings) == 0) {
            cfmakeraw(&settings);
            cfsetspeed(&settings, B115200);
            tcsetattr(fd, TCSANOW, &settings);
        }
    }
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    char line[300];
    unsigned char frame[300];
    unsigned char answer[2048];
    int state = 0;
    long long first = 0;
    long long last = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
        const size_t n = strcspn(line, "\r\n");
        if (first == 0) {
            first = now_ns();
        }
        if (web) {
            char text[1024];
            if (http_ask(fd, host, name, line, n, text, sizeof text) < 0) {
                return 1;
            }
            last = now_ns();
            fputs(text, stdout);
            fputc('\n', stdout);
            continue;
        }
        frame[0] = 2;
        memcpy(frame + 1, line, n);
        frame[n + 1] = 3;
        if (write(fd, frame, n + 2) != (ssize_t)(n + 2)) {
            return 1;
        }
        size_t got = 0;
        while (got == 0 || memchr(answer, 3, got) == NULL) {
            struct pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, 5100) <= 0 || got >= sizeof answer - 512) {
                return 1;
            }
            const ssize_t r = read(fd, answer + got, 512);
            if (r == 0) {
                return 1;
            }
            if (r > 0) {
                got += telnet ? strip_telnet(answer + got, (size_t)r, &state) : (size_t)r;
            }
        }
        last = now_ns();
        const unsigned char* etx = memchr(answer, 3, got);
        fwrite(answer + 1, 1, (size_t)(etx - answer - 1), stdout);
        fputc('\n', stdout);
    }
    if (timed) {
        fprintf(stderr, "span %lld %lld\n", first, last);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
