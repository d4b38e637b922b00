// Guest-side runner of the kernel's usbtest driver: one test case through
// USBDEVFS_IOCTL on interface 0 of a usbfs node, printed as one line with its
// result (0 or -errno and the errno's name) and its time. Linked statically:
// the guest has no libc of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// The driver's request block; the duration is its output.
struct usbtest_param {
    unsigned test_num;
    unsigned iterations;
    unsigned length;
    unsigned vary;
    unsigned sglen;
    struct timeval duration;
};
// _IOWR encodes the size of usbtest_param, so this layout must match the driver's exactly for the
// request code to match.
#define USBTEST_REQUEST _IOWR('U', 100, struct usbtest_param)

static void usage(void)
{
    fprintf(stderr, "usage: vm_usbtest USBFS-NODE CASE ITERATIONS LENGTH VARY SGLEN\n");
    exit(2);
}

// Values are limited to 32 bits, since every field is an unsigned.
static unsigned number(const char* text)
{
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xffffffffu) {
        fprintf(stderr, "not a number: %s\n", text);
        exit(2);
    }
    return (unsigned)value;
}

// Turns an errno value into its symbolic name for the result line; 0 gives "OK" and an errno not
// listed gives "E?".
static const char* errnoName(int e)
{
    switch (e) {
    case 0: return "OK";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case E2BIG: return "E2BIG";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EBUSY: return "EBUSY";
    case EXDEV: return "EXDEV";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ENOSPC: return "ENOSPC";
    case EPIPE: return "EPIPE";
    case EDOM: return "EDOM";
    case ERANGE: return "ERANGE";
    case ENOSYS: return "ENOSYS";
    case ENODATA: return "ENODATA";
    case ETIME: return "ETIME";
    case ENOSR: return "ENOSR";
    case ECOMM: return "ECOMM";
    case EPROTO: return "EPROTO";
    case EOVERFLOW: return "EOVERFLOW";
    case EILSEQ: return "EILSEQ";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ECONNRESET: return "ECONNRESET";
    case ESHUTDOWN: return "ESHUTDOWN";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EINPROGRESS: return "EINPROGRESS";
    case EREMOTEIO: return "EREMOTEIO";
    case ENOTTY: return "ENOTTY";
    case ENOTCONN: return "ENOTCONN";
    default: return "E?";
    }
}

int main(int argc, char** argv)
{
    if (argc != 7)
        usage();
    struct usbtest_param param;
    // Zeroing also clears duration, which the driver fills in.
    memset(&param, 0, sizeof param);
    param.test_num = number(argv[2]);
    param.iterations = number(argv[3]);
    param.length = number(argv[4]);
    param.vary = number(argv[5]);
    param.sglen = number(argv[6]);

    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // The open failure keeps the result line's format, with 0 seconds.
        printf("case %u result -%d %s secs 0 (open %s)\n", param.test_num, errno, errnoName(errno), argv[1]);
        return 1;
    }
    struct usbdevfs_ioctl request;
    memset(&request, 0, sizeof request);
    // usbfs passes the request to the driver bound to interface 0.
    request.ifno = 0;
    request.ioctl_code = USBTEST_REQUEST;
    request.data = &param;

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = ioctl(fd, USBDEVFS_IOCTL, &request);
    // errno is read at once, before clock_gettime or close can change it.
    int error = rc < 0 ? errno : 0;
    clock_gettime(CLOCK_MONOTONIC, &end);
    close(fd);
    // A negative nanosecond difference is made up by the seconds difference, since both are summed
    // as doubles, for example 1 s and -0.4 s give 0.6.
    double secs = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    // A failure prints, for example, "result -110 ETIMEDOUT"; success prints "result 0 OK".
    printf("case %u result %s%d %s secs %.3f\n", param.test_num, error ? "-" : "", error, errnoName(error), secs);
    return error ? 1 : 0;
}
