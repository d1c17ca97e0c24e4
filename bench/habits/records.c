/* Sessions back to back on one line: open, write one 8-byte numbered record ("0000042\n"), close.
 *
 *     records LINK COUNT
 *
 * Prints "open_failed=N write_failed=M".
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int one_session(const char* link, unsigned number, unsigned* write_failed) {
    int fd = open(link, O_WRONLY | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    char record[9];
    snprintf(record, sizeof record, "%07u\n", number);
    if (write(fd, record, 8) != 8) {
        ++*write_failed;
    }
    close(fd);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: records LINK COUNT\n");
        return 2;
    }
    unsigned count = (unsigned)strtoul(argv[2], NULL, 10);
    unsigned open_failed = 0;
    unsigned write_failed = 0;
    for (unsigned number = 1; number <= count; ++number) {
        if (!one_session(argv[1], number, &write_failed)) {
            ++open_failed;
        }
    }
    printf("open_failed=%u write_failed=%u\n", open_failed, write_failed);
    return 0;
}
