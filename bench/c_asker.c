/* SPDX-License-Identifier: MIT */
/* The yardstick of the Python package's asks (tools/bench-cmd.sh): the C
 * interface called from C, in the fast mode, on the same port. Asks
 * "LC A 1" ROUNDS times COUNT times and prints the best round's
 * microseconds an ask. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vorn/vorn.h"

static double Seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT COUNT ROUNDS\n", argv[0]);
        return 2;
    }
    const long count = atol(argv[2]);
    const long rounds = atol(argv[3]);
    vorn_error error;
    vorn_link* link = vorn_open(argv[1], &error);
    if (link == NULL ||
        vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error) != 0) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    double best = 1e9;
    for (long round = 0; round < rounds; ++round) {
        const double start = Seconds();
        for (long i = 0; i < count; ++i) {
            unsigned char answer[512];
            size_t length = 0;
            if (vorn_ask(link, "LC A 1", 6, answer, sizeof answer, &length, &error) != 0) {
                fprintf(stderr, "%s\n", error.message);
                return 1;
            }
        }
        const double each = (Seconds() - start) / (double)count;
        best = each < best ? each : best;
    }
    printf("%.1f\n", best * 1e6);
    vorn_close(link);
    return 0;
}
