// Guest-side test tool: the expected contents of the emulated disk, direct
// I/O on its block device, and bulk and isochronous transfers through usbfs to
// the emulated loopback device. Linked statically: the guest has no libc of
// its own.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum { BLOCK = 512, ALIGN = 4096, USB_TIMEOUT_MS = 5000 };

static void usage(void)
{
    fprintf(stderr,
            "usage: vm_usbtool image MIB [OFFSET LENGTH SEED]\n"
            "       vm_usbtool write DEVICE OFFSET LENGTH SEED\n"
            "       vm_usbtool verify DEVICE OFFSET LENGTH SEED\n"
            "       vm_usbtool timed-read DEVICE LENGTH\n"
            "       vm_usbtool timed-write DEVICE LENGTH SEED\n"
            "       vm_usbtool reader DEVICE SECONDS\n"
            "       vm_usbtool loopback USBFS-NODE\n"
            "       vm_usbtool iso USBFS-NODE FORM\n");
    exit(2);
}

static unsigned long long number(const char* text)
{
    char* end = NULL;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, "not a number: %s\n", text);
        exit(2);
    }
    return value;
}

// A block the disk never had written: byte i of block n.
static uint8_t unwritten(uint64_t n, unsigned i)
{
    return (uint8_t)((7 * n + 3 * i + n / 256) % 256);
}

// What the tests write: depends on the absolute offset and the seed, so a
// block landing at the wrong place or left stale is seen.
static uint8_t seeded(uint64_t offset, unsigned seed)
{
    uint32_t x = (uint32_t)(offset * 2654435761u) ^ (seed * 40503u) ^ (uint32_t)(offset >> 16);
    return (uint8_t)(x ^ (x >> 11) ^ (x >> 23));
}

static int image(int argc, char** argv)
{
    if (argc != 1 && argc != 4)
        usage();
    const uint64_t size = number(argv[0]) << 20;
    uint64_t from = 0, to = 0;
    unsigned seed = 0;
    if (argc == 4) {
        from = number(argv[1]);
        to = from + number(argv[2]);
        seed = (unsigned)number(argv[3]);
    }
    static uint8_t buffer[BLOCK * 128];
    for (uint64_t at = 0; at < size; at += sizeof buffer) {
        for (unsigned k = 0; k < sizeof buffer; ++k) {
            const uint64_t offset = at + k;
            buffer[k] = offset >= from && offset < to ? seeded(offset, seed) : unwritten(offset / BLOCK, offset % BLOCK);
        }
        if (fwrite(buffer, 1, sizeof buffer, stdout) != sizeof buffer)
            return 1;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

static uint8_t* aligned(size_t length)
{
    void* p = NULL;
    if (posix_memalign(&p, ALIGN, length) != 0) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    return p;
}

// Direct I/O of the whole range; false with the reason printed.
static int directIo(const char* device, int write, uint64_t offset, uint8_t* buffer, size_t length)
{
    int fd = open(device, (write ? O_WRONLY : O_RDONLY) | O_DIRECT);
    if (fd < 0) {
        printf("open %s: %s\n", device, strerror(errno));
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write ? pwrite(fd, buffer + done, length - done, (off_t)(offset + done))
                          : pread(fd, buffer + done, length - done, (off_t)(offset + done));
        if (n <= 0) {
            printf("%s at %llu: %s\n", write ? "write" : "read", (unsigned long long)(offset + done),
                   n < 0 ? strerror(errno) : "end of device");
            close(fd);
            return 0;
        }
        done += (size_t)n;
    }
    if (write && fsync(fd) != 0) {
        printf("fsync: %s\n", strerror(errno));
        close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

static int disk(int write, int argc, char** argv)
{
    if (argc != 4)
        usage();
    const uint64_t offset = number(argv[1]);
    const size_t length = (size_t)number(argv[2]);
    const unsigned seed = (unsigned)number(argv[3]);
    if (offset % ALIGN != 0 || length % ALIGN != 0 || length == 0)
        usage();
    uint8_t* buffer = aligned(length);
    if (write) {
        for (size_t k = 0; k < length; ++k)
            buffer[k] = seeded(offset + k, seed);
        return directIo(argv[0], 1, offset, buffer, length) ? 0 : 1;
    }
    memset(buffer, 0, length);
    if (!directIo(argv[0], 0, offset, buffer, length))
        return 1;
    for (size_t k = 0; k < length; ++k) {
        if (buffer[k] != seeded(offset + k, seed)) {
            printf("byte %llu is %u, written %u\n", (unsigned long long)(offset + k), buffer[k],
                   seeded(offset + k, seed));
            return 1;
        }
    }
    return 0;
}

// Direct I/O of the first LENGTH bytes in one request, so the block layer
// keeps the device busy with commands of its own size; prints "usec N" on
// stderr. A read's data goes to stdout only after the clock has stopped, so
// whatever consumes it costs the measure nothing.
static int timed(int write, int argc, char** argv)
{
    if (argc != (write ? 3 : 2))
        usage();
    const size_t length = (size_t)number(argv[1]);
    if (length % ALIGN != 0 || length == 0)
        usage();
    uint8_t* buffer = aligned(length);
    // Written now, so no page is first touched while the clock runs.
    if (write) {
        const unsigned seed = (unsigned)number(argv[2]);
        for (size_t k = 0; k < length; ++k)
            buffer[k] = seeded(k, seed);
    } else {
        memset(buffer, 0, length);
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!directIo(argv[0], write, 0, buffer, length))
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long usec = (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
    fprintf(stderr, "usec %lld\n", usec);
    if (!write && fwrite(buffer, 1, length, stdout) != length)
        return 1;
    return fflush(stdout) == 0 ? 0 : 1;
}

// Reads the device round and round through one descriptor until a read
// fails (exit 1, the error printed) or SECONDS pass (exit 0).
static int reader(int argc, char** argv)
{
    if (argc != 2)
        usage();
    const time_t end = time(NULL) + (time_t)number(argv[1]);
    const size_t length = 64 * 1024;
    uint8_t* buffer = aligned(length);
    int fd = open(argv[0], O_RDONLY | O_DIRECT);
    if (fd < 0) {
        printf("open %s: %s\n", argv[0], strerror(errno));
        return 1;
    }
    printf("reading\n");
    fflush(stdout);
    unsigned long long total = 0;
    off_t at = 0;
    while (time(NULL) < end) {
        ssize_t n = pread(fd, buffer, length, at);
        if (n < 0) {
            printf("read error after %llu bytes: %s\n", total, strerror(errno));
            close(fd);
            return 1;
        }
        total += (unsigned long long)n;
        at = n == 0 ? 0 : at + n;
    }
    printf("no error in %llu bytes\n", total);
    close(fd);
    return 0;
}

static int bulk(int fd, unsigned endpoint, uint8_t* data, size_t length, unsigned timeoutMs)
{
    struct usbdevfs_bulktransfer transfer = {endpoint, (unsigned)length, timeoutMs, data};
    return ioctl(fd, USBDEVFS_BULK, &transfer);
}

// One write of `size` bytes to bulk OUT 0x01, read back from IN 0x81 in as
// many reads as the device takes; prints its CHECK line.
static int loopbackSize(int fd, size_t size)
{
    static uint8_t out[65536], in[65536];
    for (size_t k = 0; k < size; ++k)
        out[k] = (uint8_t)(k * 131 + size * 7 + 1);
    int sent = bulk(fd, 0x01, out, size, USB_TIMEOUT_MS);
    if (sent != (int)size) {
        printf("CHECK loopback-bulk-%zu FAIL expected %zu-sent saw %d(%s)\n", size, size, sent,
               sent < 0 ? strerror(errno) : "short");
        return 0;
    }
    size_t got = 0;
    // A stream may come back in pieces, but never in more than one per byte.
    for (size_t reads = 0; got < size && reads < size + 4; ++reads) {
        int n = bulk(fd, 0x81, in + got, size - got, USB_TIMEOUT_MS);
        if (n < 0) {
            printf("CHECK loopback-bulk-%zu FAIL expected %zu-back saw %zu-then-%s\n", size, size, got,
                   strerror(errno));
            return 0;
        }
        got += (size_t)n;
    }
    if (got != size || memcmp(in, out, size) != 0) {
        size_t k = 0;
        while (k < got && in[k] == out[k])
            ++k;
        printf("CHECK loopback-bulk-%zu FAIL expected same-%zu-bytes saw %zu-bytes-first-difference-at-%zu\n", size,
               size, got, k);
        return 0;
    }
    printf("CHECK loopback-bulk-%zu PASS\n", size);
    return 1;
}

static int loopback(int argc, char** argv)
{
    if (argc != 1)
        usage();
    int fd = open(argv[0], O_RDWR);
    if (fd < 0) {
        printf("CHECK loopback-open FAIL expected open saw %s\n", strerror(errno));
        return 1;
    }
    unsigned interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        printf("CHECK loopback-claim FAIL expected claimed saw %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    static const size_t sizes[] = {1, 2, 63, 64, 65, 511, 512, 513, 1024, 4095, 4096, 16384, 65535, 65536};
    int ok = 1;
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; ++s)
        ok &= loopbackSize(fd, sizes[s]);

    // Nothing may be left over or duplicated once every write came back.
    uint8_t extra[512];
    int n = bulk(fd, 0x81, extra, sizeof extra, 300);
    if (n < 0 && errno == ETIMEDOUT) {
        printf("CHECK loopback-nothing-left PASS\n");
    } else {
        printf("CHECK loopback-nothing-left FAIL expected time-out saw %d(%s)\n", n, n < 0 ? strerror(errno) : "data");
        ok = 0;
    }
    ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    close(fd);
    return ok ? 0 : 1;
}

enum { ISO_PACKETS = 4, ISO_MAX_PACKET = 1024 };

// One isochronous URB on `endpoint`, submitted and reaped within the time.
// Its packets are laid back to back in `buffer`; 0 when it completed.
static int isoUrb(int fd, unsigned endpoint, uint8_t* buffer, const unsigned* lengths, unsigned count,
                  struct usbdevfs_urb* urb, const char* form, const char* name)
{
    memset(urb, 0, sizeof *urb + count * sizeof(struct usbdevfs_iso_packet_desc));
    urb->type = USBDEVFS_URB_TYPE_ISO;
    urb->endpoint = endpoint;
    urb->flags = USBDEVFS_URB_ISO_ASAP;
    urb->buffer = buffer;
    urb->number_of_packets = (int)count;
    int total = 0;
    for (unsigned i = 0; i < count; ++i) {
        urb->iso_frame_desc[i].length = lengths[i];
        total += (int)lengths[i];
    }
    urb->buffer_length = total;
    if (ioctl(fd, USBDEVFS_SUBMITURB, urb) != 0) {
        printf("CHECK iso-%s-%s-submit FAIL expected submitted saw %s\n", form, name, strerror(errno));
        return 1;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    void* reaped = NULL;
    for (int tries = 0; tries < 50 && reaped == NULL; ++tries) {
        if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) == 0)
            break;
        reaped = NULL;
        poll(&p, 1, 100);
    }
    if (reaped != urb) {
        // Not back in five seconds: cancel it and wait for it to come back.
        ioctl(fd, USBDEVFS_DISCARDURB, urb);
        ioctl(fd, USBDEVFS_REAPURB, &reaped);
        printf("CHECK iso-%s-%s-reaped FAIL expected reaped saw %s\n", form, name,
               reaped == urb ? "time-out" : "another urb");
        return 1;
    }
    if (urb->status != 0) {
        printf("CHECK iso-%s-%s-status FAIL expected 0 saw %d(%s)\n", form, name, urb->status,
               strerror(-urb->status));
        return 1;
    }
    return 0;
}

// SET_INTERFACE to the setting with isochronous endpoints, packets written to
// OUT 0x03, then read from IN 0x83: each packet comes back with its bytes,
// and one more read finds nothing looped. FORM names the server's answer form.
static int iso(int argc, char** argv)
{
    if (argc != 2)
        usage();
    const char* form = argv[1];
    int fd = open(argv[0], O_RDWR);
    if (fd < 0) {
        printf("CHECK iso-%s-open FAIL expected open saw %s\n", form, strerror(errno));
        return 1;
    }
    unsigned interface = 0;
    struct usbdevfs_setinterface setting = {0, 1};
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0 || ioctl(fd, USBDEVFS_SETINTERFACE, &setting) != 0) {
        printf("CHECK iso-%s-set-interface FAIL expected alternate-1 saw %s\n", form, strerror(errno));
        close(fd);
        return 1;
    }
    static const unsigned lengths[ISO_PACKETS] = {100, ISO_MAX_PACKET, 3, 512};
    static uint8_t out[ISO_PACKETS * ISO_MAX_PACKET], in[(ISO_PACKETS + 1) * ISO_MAX_PACKET];
    static union {
        struct usbdevfs_urb urb;
        uint8_t room[sizeof(struct usbdevfs_urb) + (ISO_PACKETS + 1) * sizeof(struct usbdevfs_iso_packet_desc)];
    } w, r;
    size_t at = 0;
    for (unsigned i = 0; i < ISO_PACKETS; ++i)
        for (unsigned k = 0; k < lengths[i]; ++k)
            out[at++] = (uint8_t)(k * 37 + i * 101 + 5);

    int ok = 0;
    if (isoUrb(fd, 0x03, out, lengths, ISO_PACKETS, &w.urb, form, "out") == 0) {
        int good = 1;
        for (unsigned i = 0; i < ISO_PACKETS; ++i) {
            struct usbdevfs_iso_packet_desc* d = &w.urb.iso_frame_desc[i];
            if (d->actual_length != lengths[i] || d->status != 0) {
                printf("CHECK iso-%s-out-packet-%u FAIL expected %u-status-0 saw %u-status-%d\n", form, i, lengths[i],
                       d->actual_length, (int)d->status);
                good = 0;
            }
        }
        if (good)
            printf("CHECK iso-%s-out PASS\n", form);
        ok = good;
    }
    static const unsigned reads[ISO_PACKETS + 1] = {ISO_MAX_PACKET, ISO_MAX_PACKET, ISO_MAX_PACKET, ISO_MAX_PACKET,
                                                    ISO_MAX_PACKET};
    if (ok && isoUrb(fd, 0x83, in, reads, ISO_PACKETS + 1, &r.urb, form, "in") == 0) {
        size_t from = 0;
        for (unsigned i = 0; i <= ISO_PACKETS; ++i) {
            struct usbdevfs_iso_packet_desc* d = &r.urb.iso_frame_desc[i];
            const unsigned want = i < ISO_PACKETS ? lengths[i] : 0;
            // usbfs puts each packet at the start of its own slot.
            const uint8_t* got = in + (size_t)i * ISO_MAX_PACKET;
            if (d->actual_length != want || d->status != 0 || memcmp(got, out + from, want) != 0) {
                printf("CHECK iso-%s-in-packet-%u FAIL expected %u-bytes-as-written saw %u-status-%d%s\n", form, i,
                       want, d->actual_length, (int)d->status,
                       d->actual_length == want && memcmp(got, out + from, want) != 0 ? "-other-bytes" : "");
                ok = 0;
            }
            from += want;
        }
        if (ok)
            printf("CHECK iso-%s-in PASS\n", form);
    } else {
        ok = 0;
    }
    struct usbdevfs_setinterface first = {0, 0};
    ioctl(fd, USBDEVFS_SETINTERFACE, &first);
    ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    close(fd);
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    const char* command = argv[1];
    if (strcmp(command, "image") == 0)
        return image(argc - 2, argv + 2);
    if (strcmp(command, "write") == 0)
        return disk(1, argc - 2, argv + 2);
    if (strcmp(command, "verify") == 0)
        return disk(0, argc - 2, argv + 2);
    if (strcmp(command, "timed-read") == 0)
        return timed(0, argc - 2, argv + 2);
    if (strcmp(command, "timed-write") == 0)
        return timed(1, argc - 2, argv + 2);
    if (strcmp(command, "reader") == 0)
        return reader(argc - 2, argv + 2);
    if (strcmp(command, "loopback") == 0)
        return loopback(argc - 2, argv + 2);
    if (strcmp(command, "iso") == 0)
        return iso(argc - 2, argv + 2);
    usage();
    return 2;
}
