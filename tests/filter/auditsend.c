/* Sends one user-space audit record through the kernel to the audit daemon,
 * the way the service manager, sshd or the account tools do, so that tests
 * see the real record come back through the audit log.
 *
 *   ovak-audit-send user TYPE MESSAGE HOST ADDR TTY RESULT
 *   ovak-audit-send comm TYPE MESSAGE COMM HOST ADDR TTY RESULT
 *   ovak-audit-send acct TYPE PGNAME OP NAME ID HOST ADDR TTY RESULT
 *
 * TYPE is a record type name (SERVICE_START, USER_LOGIN, USER_AUTH, ...) or
 * number; "-" stands for an absent text (NAME, HOST, ADDR, TTY, PGNAME) and,
 * as ID, for no id; RESULT is "success" or "failed". PGNAME becomes the
 * record's exe= (e.g. /usr/sbin/sshd); with "-" the helper's own path.
 * Exit codes: 0 sent, 2 usage, 3 no audit socket, 4 refused by the kernel.
 */
#include <errno.h>
#include <libaudit.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *opt(const char *s)
{
    return strcmp(s, "-") == 0 ? NULL : s;
}

static int usage(void)
{
    fprintf(stderr, "usage: ovak-audit-send user TYPE MESSAGE HOST ADDR TTY RESULT\n"
                    "       ovak-audit-send comm TYPE MESSAGE COMM HOST ADDR TTY RESULT\n"
                    "       ovak-audit-send acct TYPE PGNAME OP NAME ID HOST ADDR TTY RESULT\n");
    return 2;
}

static int parseResult(const char *s, int *result)
{
    if (strcmp(s, "success") == 0)
        *result = 1;
    else if (strcmp(s, "failed") == 0)
        *result = 0;
    else
        return -1;
    return 0;
}

static int parseType(const char *s)
{
    char *end = NULL;
    long n = strtol(s, &end, 10);
    if (end && *end == '\0' && end != s)
        return (int)n;
    return audit_name_to_msg_type(s);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const char *mode = argv[1];
    int type = parseType(argv[2]);
    if (type <= 0) {
        fprintf(stderr, "unknown record type %s\n", argv[2]);
        return 2;
    }
    int result = 0;
    int fd;
    int rc;
    if (strcmp(mode, "user") == 0 && argc == 8) {
        if (parseResult(argv[7], &result))
            return usage();
        if ((fd = audit_open()) < 0)
            goto noSocket;
        rc = audit_log_user_message(fd, type, argv[3], opt(argv[4]), opt(argv[5]), opt(argv[6]), result);
    } else if (strcmp(mode, "comm") == 0 && argc == 9) {
        if (parseResult(argv[8], &result))
            return usage();
        if ((fd = audit_open()) < 0)
            goto noSocket;
        rc = audit_log_user_comm_message(fd, type, argv[3], argv[4], opt(argv[5]), opt(argv[6]), opt(argv[7]),
                                         result);
    } else if (strcmp(mode, "acct") == 0 && argc == 11) {
        if (parseResult(argv[10], &result))
            return usage();
        unsigned int id = (unsigned int)-1;
        if (opt(argv[6])) {
            char *end = NULL;
            unsigned long v = strtoul(argv[6], &end, 10);
            if (!end || *end != '\0' || end == argv[6])
                return usage();
            id = (unsigned int)v;
        }
        if ((fd = audit_open()) < 0)
            goto noSocket;
        rc = audit_log_acct_message(fd, type, opt(argv[3]), argv[4], opt(argv[5]), id, opt(argv[7]), opt(argv[8]),
                                    opt(argv[9]), result);
    } else {
        return usage();
    }
    {
        int err = errno;
        audit_close(fd);
        if (rc <= 0) {
            fprintf(stderr, "the kernel refused the record: %s\n", strerror(err));
            return 4;
        }
    }
    return 0;

noSocket:
    fprintf(stderr, "no audit socket: %s\n", strerror(errno));
    return 3;
}
