/* SPDX-License-Identifier: MIT */
/* A C99 program on the installed C interface: opens the port it is given,
 * asks VR in the fast mode and prints the answer; then checks that a port
 * that is not there fails with -1001 and its message. */
#include <stdio.h>
#include <string.h>
#include <vorn/vorn.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c_consumer PORT MISSING_PORT\n");
        return 2;
    }
    vorn_error error;
    vorn_link* link = vorn_open(argv[1], &error);
    if (link == NULL) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    char answer[512];
    size_t length = 0;
    if (vorn_set_receive_mode(link, VORN_RECEIVE_AS_SOON_AS_COMPLETE, &error) != 0 ||
        vorn_ask(link, "VR", 2, answer, sizeof answer, &length, &error) != 0) {
        fprintf(stderr, "%s\n", error.message);
        vorn_close(link);
        return 1;
    }
    vorn_close(link);
    printf("%.*s\n", (int)length, answer);

    if (vorn_open(argv[2], &error) != NULL || error.code != -1001 ||
        strncmp(error.message, "++ Error -1001: Couldn't open port ", 35) != 0) {
        fprintf(stderr, "a missing port gave %d: %s\n", error.code, error.message);
        return 1;
    }
    printf("vorn %s\n", vorn_version());
    return 0;
}
