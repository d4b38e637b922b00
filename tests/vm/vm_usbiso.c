// Guest-side isochronous OUT through usbfs: claims an interface, selects an
// alternate setting and sends URBs of isochronous packets to an endpoint,
// each reaped with a bounded wait; prints one line and succeeds when every
// packet ended with status 0 and its whole length. Linked statically: the
// guest has no libc of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Only 8 of the MAX_URBS slots are used. REAP_WAIT_MS bounds each single wait for a completion,
// not the whole run.
enum { MAX_PACKETS = 64, MAX_URBS = 64, REAP_WAIT_MS = 5000 };

// Base 0 accepts decimal, 0x hexadecimal or leading-0 octal. Anything with trailing text, or above
// 0xffff, ends the program with status 2.
static unsigned number(const char* text)
{
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xffffu) {
        fprintf(stderr, "not a number: %s\n", text);
        exit(2);
    }
    return (unsigned)value;
}

int main(int argc, char** argv)
{
    if (argc != 8 || strcmp(argv[1], "out") != 0) {
        fprintf(stderr, "usage: vm_usbiso out USBFS-NODE INTERFACE ALT ENDPOINT PACKETS SIZE\n");
        return 2;
    }
    unsigned interface = number(argv[3]), alt = number(argv[4]), endpoint = number(argv[5]);
    unsigned packets = number(argv[6]), size = number(argv[7]);
    // The largest buffer is 64 packets * 3072 bytes = 196608, which fits the int buffer_length.
    if (packets == 0 || packets > MAX_PACKETS || size == 0 || size > 3072) {
        fprintf(stderr, "packets 1..%d, size 1..3072\n", MAX_PACKETS);
        return 2;
    }
    int fd = open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("iso out: open %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    struct usbdevfs_setinterface set = {interface, alt};
    // The interface is claimed before its alternate setting is selected.
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0 || ioctl(fd, USBDEVFS_SETINTERFACE, &set) != 0) {
        printf("iso out: interface %u alt %u: %s\n", interface, alt, strerror(errno));
        close(fd);
        return 1;
    }
    const unsigned urbs = 8;
    struct usbdevfs_urb* all[MAX_URBS];
    unsigned submitted = 0, reaped = 0, bad = 0, firstBad = 0;
    int firstStatus = 0;
    unsigned firstActual = 0;
    for (unsigned u = 0; u < urbs; ++u) {
        // The URB is followed by one packet descriptor per packet. calloc zeroes the URB and its
        // descriptors, so every field not set below starts at 0.
        struct usbdevfs_urb* urb = calloc(1, sizeof *urb + packets * sizeof(struct usbdevfs_iso_packet_desc));
        unsigned char* data = malloc((size_t)packets * size);
        // Adding u makes each URB's bytes differ, for example byte 1 is 7 in URB 0 and 8 in URB 1.
        for (unsigned k = 0; k < packets * size; ++k)
            data[k] = (unsigned char)(k * 7 + u);
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = (unsigned char)endpoint;
        // ISO_ASAP lets the kernel choose the start frame.
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->buffer = data;
        urb->buffer_length = (int)(packets * size);
        urb->number_of_packets = (int)packets;
        for (unsigned p = 0; p < packets; ++p)
            urb->iso_frame_desc[p].length = size;
        all[u] = urb;
        // A rejected URB was never taken by the kernel, so its memory is freed at once and no
        // further URBs are submitted; submitted counts only accepted ones.
        if (ioctl(fd, USBDEVFS_SUBMITURB, urb) != 0) {
            printf("iso out: submit %u: %s\n", u, strerror(errno));
            free(data);
            free(urb);
            break;
        }
        ++submitted;
    }
    while (reaped < submitted) {
        // usbfs reports POLLOUT when a completed URB is waiting to be reaped. A timeout or error
        // ends the waiting with URBs still outstanding.
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, REAP_WAIT_MS) <= 0)
            break;
        struct usbdevfs_urb* done = NULL;
        // Completions are drained without blocking until none is left.
        while (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0) {
            ++reaped;
            for (int k = 0; k < done->number_of_packets; ++k) {
                struct usbdevfs_iso_packet_desc* d = &done->iso_frame_desc[k];
                if (d->status == 0 && d->actual_length == d->length)
                    continue;
                // Only the first bad packet's index, status and length are kept; the index is
                // counted within its own URB.
                if (bad++ == 0) {
                    firstBad = (unsigned)k;
                    firstStatus = (int)d->status;
                    firstActual = d->actual_length;
                }
            }
            // A failed URB status counts as one more bad entry, and supplies firstStatus only when
            // nothing was bad before.
            if (done->status != 0 && bad++ == 0)
                firstStatus = done->status;
        }
    }
    if (reaped < submitted) {
        // Not reaped in time: closing the node kills them before their memory goes.
        printf("iso out: %u of %u URBs came back\n", reaped, submitted);
        close(fd);
        return 1;
    }
    // Every submitted URB has been reaped at this point, so its buffer can be freed.
    for (unsigned u = 0; u < submitted; ++u) {
        free(all[u]->buffer);
        free(all[u]);
    }
    close(fd);
    // Fewer URBs submitted than planned also fails, even with no bad packet.
    if (submitted < urbs || bad != 0) {
        printf("iso out: %u URBs, %u bad packets, first %u status %d actual %u\n", submitted, bad, firstBad,
               firstStatus, firstActual);
        return 1;
    }
    printf("iso out: %u URBs of %u packets of %u bytes, every packet status 0\n", urbs, packets, size);
    return 0;
}
