#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The multicast DNS messages of auto-find: the PTR question for a service
// type, and what one answer datagram says about a server. Pure byte work: no
// socket, lock or log.
namespace mdnscodec {

constexpr size_t kDatagramBufferSize = 8192;
constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr size_t kMaxServiceTypeLength = 31;
constexpr size_t kMaxServerNameLength = 37;
constexpr int kMaxPointerHops = 16;
constexpr int kMaxNameLabels = 65;
// A name's labels with their length bytes and the final zero, wherever
// pointers lead: the limit of DNS itself (RFC 1035), which also bounds what
// one name costs to walk or compare.
constexpr size_t kMaxNameBytes = 255;
// Records read from one datagram. A server's answer holds five; 64 leave
// room for a dozen servers in one datagram, while a datagram of hundreds of
// tiny records pointing at one long name costs no more than 64 of them.
constexpr size_t kMaxRecords = 64;
constexpr uint16_t kFlagResponse = 0x8000;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassInUnicastResponse = 0x8001;

// The question for "<serviceType>.local" from a socket bound to ownPort (a
// socket on the mDNS port itself asks for a multicast answer). Empty when the
// type is longer than 31 characters or has an empty label.
std::vector<uint8_t> buildQuery(const std::string& serviceType, uint16_t ownPort);

// The end of the name at `offset` (after its zero byte, or two bytes after
// the first pointer), with its labels joined by dots in lower case into
// `name` when given. Nothing when the name leaves the datagram, follows more
// than 16 pointers, has more than 65 labels or more than 255 bytes.
std::optional<size_t> walkName(const uint8_t* data, size_t length, size_t offset, std::string* name);

// Whether the name at `offset` reads as `dotted` (lower case), compared in
// place; false for a name walkName refuses.
bool nameIs(const uint8_t* data, size_t length, size_t offset, const std::string& dotted);

// Whether the datagram may answer our question for "<serviceType>.local":
// a response, and when it repeats a question (as an answer to a question
// from a port other than 5353 must), it is ours: one PTR question for that
// name. Whatever sends us datagrams can pass this; it keeps out stray
// queries and answers to other questions.
bool answersQuery(const uint8_t* data, size_t length, const std::string& serviceType);

// What one datagram says: the address records, the port and the server name
// chosen for one server (see parseDatagram).
struct MdnsAnswer {
    std::string address;      // numeric IPv4, "" when none
    std::string address6;     // numeric IPv6, "" when none
    uint16_t port = 0;        // 0 when no usable SRV record
    std::string serverName;   // first TXT string, at most 37 bytes
};

// Nothing for a datagram that is dropped (short header, more than one
// question, a question that cannot be skipped). Only the first kMaxRecords
// records are read. Records of several servers
// are paired by name: the last SRV record, the TXT record of the SRV's owner
// and the A and AAAA records of its target; where no record has the name
// wanted, the last of that kind is taken.
std::optional<MdnsAnswer> parseDatagram(const uint8_t* data, size_t length);

struct FoundServer {
    std::string host;
    uint16_t port = 0;
    std::string name;
};

// The server an answer names: an address and a port are needed; the IPv4
// address is preferred unless preferIPv6 and an IPv6 address is there.
std::optional<FoundServer> foundServer(const MdnsAnswer& answer, bool preferIPv6);

}  // namespace mdnscodec
