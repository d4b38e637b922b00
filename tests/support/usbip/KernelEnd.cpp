/*
 * Lets a test speak for the kernel on an attached device's socket. It builds CMD_SUBMIT or
 * CMD_UNLINK headers, writes them with any data, and reads replies or watches for the driver
 * closing its side, each wait bounded by a timeout.
 */
#include "KernelEnd.h"

#include "BoundedIo.h"

UsbipHeader submitHeader(uint32_t seqnum, uint8_t slot, uint32_t direction, uint32_t ep, int32_t length,
                         std::array<uint8_t, 8> setup)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = seqnum;
    // The slot goes in as the devid, widened from its eight bits.
    h.devid = slot;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.setup = setup;
    return h;
}

UsbipHeader unlinkHeader(uint32_t seqnum, uint8_t slot, uint32_t victim)
{
    UsbipHeader h;
    h.command = USBIP_CMD_UNLINK;
    h.seqnum = seqnum;
    h.devid = slot;
    // An unlink names its target request through the transfer flags field.
    h.transferFlags = victim;
    return h;
}

bool KernelEnd::write(const UsbipHeader& h, const std::vector<uint8_t>& data) const
{
    const auto bytes = buildUsbipHeader(h);
    // If the header send fails, short-circuit evaluation skips the data and the result is false.
    return kernelside::sendAll(fd.get(), bytes.data(), bytes.size(), std::chrono::seconds(3)) &&
           kernelside::sendAll(fd.get(), data.data(), data.size(), std::chrono::seconds(3));
}

std::optional<std::vector<uint8_t>> KernelEnd::read(size_t n, std::chrono::milliseconds timeout) const
{
    return kernelside::readExactly(fd.get(), n, timeout);
}

std::optional<UsbipHeader> KernelEnd::readHeader(std::chrono::milliseconds timeout) const
{
    // Gives nothing when the full header does not arrive in time; otherwise parseUsbipHeader
    // decides the result.
    auto bytes = read(kUsbipHeaderSize, timeout);
    if (!bytes)
        return std::nullopt;
    return parseUsbipHeader(bytes->data(), bytes->size());
}

bool KernelEnd::sawEnd(std::chrono::milliseconds timeout) const
{
    return kernelside::peerClosed(fd.get(), timeout);
}
