// Answer datagrams from the network: parsing must never crash, over-read or
// hang, and what it yields must stay within its limits.
#include "discovery/MdnsCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace mdnscodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kDatagramBufferSize)
        return 0;
    // Exactly the received bytes, so that a read past them is caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(datagram.get(), data, size);

    answersQuery(datagram.get(), size, "_qzusb._tcp");
    auto answer = parseDatagram(datagram.get(), size);
    if (!answer)
        return 0;
    if (answer->serverName.size() > kMaxServerNameLength || answer->serverName.find('\0') != std::string::npos)
        std::abort();
    for (bool preferIPv6 : {false, true}) {
        auto found = foundServer(*answer, preferIPv6);
        if (found && (found->port == 0 || found->host.empty()))
            std::abort();
    }
    for (size_t offset = 0; offset < size && offset < 64; ++offset) {
        std::string name;
        auto end = walkName(datagram.get(), size, offset, &name);
        if (end && (*end <= offset || *end > size))
            std::abort();
        // Compared in place, a name reads as it is spelt out.
        if (end && !nameIs(datagram.get(), size, offset, name))
            std::abort();
    }
    return 0;
}
