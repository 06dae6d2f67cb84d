/* SPDX-License-Identifier: MIT */
/* A C99 program on the installed C interface: opens the port it is given,
 * asks VR in the fast mode and prints the answer; then checks that a port
 * that is not there fails with -1001 and its message, and that the library
 * is of the header's major version. */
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
    if (vorn_close_checked(link, &error) != VORN_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    printf("%.*s\n", (int)length, answer);

    if (vorn_open(argv[2], &error) != NULL || error.code != VORN_ERR_OPEN_PORT ||
        strncmp(error.message, "++ Error -1001: Couldn't open port ", 35) != 0) {
        fprintf(stderr, "a missing port gave %d: %s\n", error.code, error.message);
        return 1;
    }
    int major = 0;
    if (sscanf(vorn_version(), "%d.", &major) != 1 || major != VORN_VERSION_MAJOR) {
        fprintf(stderr, "the library is %s, the header %d.%d.%d\n", vorn_version(),
                VORN_VERSION_MAJOR, VORN_VERSION_MINOR, VORN_VERSION_PATCH);
        return 1;
    }
    printf("vorn %s\n", vorn_version());
    return 0;
}
