/*
 * Builds the PTR question for auto-find and reads answer datagrams by bounded walks over the raw
 * bytes. walkLabels is the single name walker: walkName spells names out through it, and nameIs
 * compares them in place. parseDatagram skips the header and the question, and collects up to
 * kMaxRecords records with walkDnsRecords. It then uses pick to choose the SRV record, followed by
 * the A, AAAA and TXT records tied to its target and owner names. foundServer turns that answer
 * into a host, a port and a name. Each read is preceded by a check of the length that remains.
 */
#include "discovery/MdnsCodec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace mdnscodec {

namespace {

// The header holds the id and flags, then four 16-bit counts at offsets 4, 6, 8 and 10: questions,
// answers, authorities and additionals.
constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordFieldsSize = 10;  // type, class, TTL, data length

uint16_t read16(const uint8_t* p)
{
    // Big-endian: the bytes 0x14 0xE9 give 0x14E9, which is 5353.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xff));
}

char lower(uint8_t c)
{
    // Only ASCII letters are folded, and every other byte stays as it is.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

struct Record {
    uint16_t type;
    // The owner name's offset is kept rather than its text, so pick can compare names in place.
    size_t ownerOffset;
    size_t dataOffset;
    size_t dataLength;
};

// Walks the name at `offset`, handing each label to `onLabel` (which may
// stop the walk by returning false). The end of the name, as walkName gives
// it; nothing when the name is refused or the walk was stopped.
template <typename OnLabel>
std::optional<size_t> walkLabels(const uint8_t* data, size_t length, size_t offset, OnLabel onLabel)
{
    size_t position = offset;
    std::optional<size_t> end;
    // Each pointer followed counts against kMaxPointerHops, so a loop of pointers ends in a
    // refusal.
    int hops = 0;
    int labels = 0;
    size_t nameBytes = 1;  // the final zero
    for (;;) {
        if (position >= length)
            return std::nullopt;
        const uint8_t byte = data[position];
        // A byte with its top two bits set starts a pointer, and the low 14 bits of the two bytes
        // are the offset. For example, C0 0C leads to offset 12, the first name after the header.
        if (byte >= 0xC0) {
            if (length - position < 2 || ++hops > kMaxPointerHops)
                return std::nullopt;
            // The end is fixed at the first pointer: the name occupies the datagram only up to two
            // bytes past it, however far later pointers lead.
            if (!end)
                end = position + 2;
            position = read16(data + position) & 0x3FFF;
            continue;
        }
        if (byte == 0)
            return end ? *end : position + 1;
        nameBytes += 1 + byte;
        // The bound is written as a subtraction, which cannot wrap because position < length. With
        // length 20 and position 15, a label of 5 bytes fails, since 5 > 4.
        if (++labels > kMaxNameLabels || nameBytes > kMaxNameBytes || byte > length - position - 1)
            return std::nullopt;
        if (!onLabel(data + position + 1, byte, labels == 1))
            return std::nullopt;
        position += 1 + byte;
    }
}

// Walks `count` records from `offset`, appending those whose data lies
// inside the datagram, up to kMaxRecords in all. A record whose name or
// fields cannot be read ends the walk: the records after it cannot be found.
size_t walkDnsRecords(const uint8_t* data, size_t length, size_t& offset, unsigned count,
                      std::vector<Record>& records)
{
    // handed counts only this call's records; the caller compares it with count to learn whether
    // the section was read whole.
    size_t handed = 0;
    // records is shared across sections, so once kMaxRecords is reached, later calls hand back
    // fewer than their count.
    for (unsigned i = 0; i < count && records.size() < kMaxRecords; ++i) {
        const size_t owner = offset;
        std::optional<size_t> end = walkName(data, length, offset, nullptr);
        // The ten fixed bytes are the type at 0, the class at 2, the TTL at 4 and the data length
        // at 8.
        if (!end || length - *end < kRecordFieldsSize)
            return handed;
        const uint8_t* fields = data + *end;
        const size_t dataLength = read16(fields + 8);
        offset = *end + kRecordFieldsSize;
        if (dataLength > length - offset)
            return handed;
        records.push_back({read16(fields), owner, offset, dataLength});
        ++handed;
        offset += dataLength;
    }
    return handed;
}

std::string numericAddress(int family, const uint8_t* bytes)
{
    // INET6_ADDRSTRLEN holds the text of either family; a failed conversion gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return std::string();
    return text;
}

// The first string of a TXT record, when it lies within the record.
std::optional<std::string> firstTxtString(const uint8_t* data, const Record& r)
{
    if (r.dataLength < 1)
        return std::nullopt;
    const size_t stringLength = data[r.dataOffset];
    if (stringLength > r.dataLength - 1)
        return std::nullopt;
    const char* text = reinterpret_cast<const char*>(data + r.dataOffset + 1);
    // A string byte of 50 in a 60-byte record keeps 37 bytes, and fewer if a zero comes first.
    size_t kept = std::min(stringLength, kMaxServerNameLength);
    // The name is a C text: it ends at a zero byte.
    const void* zero = std::memchr(text, 0, kept);
    if (zero != nullptr)
        kept = static_cast<size_t>(static_cast<const char*>(zero) - text);
    return std::string(text, kept);
}

// The last usable record of the type owned by `owner`, else the last usable
// record of the type at all. Owners are compared in place: spelling each out
// would cost a datagram of many records pointing at one long name dearly.
const Record* pick(const uint8_t* data, size_t length, const std::vector<Record>& records, uint16_t type,
                   const std::optional<std::string>& owner, const std::function<bool(const Record&)>& usable)
{
    const Record* last = nullptr;
    const Record* named = nullptr;
    for (const Record& r : records) {
        if (r.type != type || !usable(r))
            continue;
        // The last usable record wins, unless a record owned by the wanted name was seen; then the
        // last such record wins.
        last = &r;
        if (owner && nameIs(data, length, r.ownerOffset, *owner))
            named = &r;
    }
    return named != nullptr ? named : last;
}

}  // namespace

std::vector<uint8_t> buildQuery(const std::string& serviceType, uint16_t ownPort)
{
    if (serviceType.size() > kMaxServiceTypeLength)
        return {};
    // Appending ".local." and then dropping the final dot leaves no empty last label, which the
    // loop below would refuse.
    std::string name = serviceType + ".local.";
    name.pop_back();

    std::vector<uint8_t> out;
    // An id of zero and flags of zero mark a query with one question and no records.
    put16(out, 0);  // transaction id
    put16(out, 0);  // flags
    put16(out, 1);  // questions
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        const size_t labelLength = end - start;
        // A leading dot, two dots in a row or a label over 63 bytes makes the whole query empty.
        if (labelLength == 0 || labelLength > 63)
            return {};
        out.push_back(static_cast<uint8_t>(labelLength));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    out.push_back(0);
    put16(out, kTypePtr);
    // The high bit of the class asks for a unicast answer, used when the socket is not on 5353.
    put16(out, ownPort == kMdnsPort ? kClassIn : kClassInUnicastResponse);
    return out;
}

std::optional<size_t> walkName(const uint8_t* data, size_t length, size_t offset, std::string* name)
{
    // On a refused name, `name` keeps the labels appended before the refusal.
    if (name != nullptr)
        name->clear();
    return walkLabels(data, length, offset, [name](const uint8_t* label, size_t labelLength, bool first) {
        if (name != nullptr) {
            if (!first)
                name->push_back('.');
            for (size_t i = 0; i < labelLength; ++i)
                name->push_back(lower(label[i]));
        }
        return true;
    });
}

bool nameIs(const uint8_t* data, size_t length, size_t offset, const std::string& dotted)
{
    size_t at = 0;
    const auto end = walkLabels(data, length, offset, [&](const uint8_t* label, size_t labelLength, bool first) {
        // A dot must stand in `dotted` exactly where each label after the first begins.
        if (!first) {
            if (at >= dotted.size() || dotted[at] != '.')
                return false;
            ++at;
        }
        if (labelLength > dotted.size() - at)
            return false;
        for (size_t i = 0; i < labelLength; ++i)
            if (lower(label[i]) != dotted[at + i])
                return false;
        at += labelLength;
        return true;
    });
    // All of `dotted` must be used up: a name reading "a.b" does not match "a.b.c". Because labels
    // are folded, only a lower-case `dotted` can match.
    return end.has_value() && at == dotted.size();
}

bool answersQuery(const uint8_t* data, size_t length, const std::string& serviceType)
{
    if (length < kHeaderSize || (read16(data + 2) & kFlagResponse) == 0)
        return false;
    const unsigned questions = read16(data + 4);
    // A response with no question passes, as a multicast answer carries none.
    if (questions == 0)
        return true;
    if (questions > 1)
        return false;
    std::string ours = serviceType + ".local";
    // Folded because nameIs compares folded labels byte for byte against it.
    std::transform(ours.begin(), ours.end(), ours.begin(), [](char c) { return lower(static_cast<uint8_t>(c)); });
    const std::optional<size_t> end = walkName(data, length, kHeaderSize, nullptr);
    // The four bytes after the question's name are its type and class; the type must be PTR.
    return end && length - *end >= 4 && read16(data + *end) == kTypePtr && nameIs(data, length, kHeaderSize, ours);
}

std::optional<MdnsAnswer> parseDatagram(const uint8_t* data, size_t length)
{
    if (length < kHeaderSize)
        return std::nullopt;
    const unsigned questions = read16(data + 4);
    const unsigned answers = read16(data + 6);
    const unsigned authorities = read16(data + 8);
    const unsigned additionals = read16(data + 10);
    if (questions > 1)
        return std::nullopt;

    size_t offset = kHeaderSize;
    // A question is skipped as its name plus four bytes of type and class.
    if (questions == 1) {
        std::optional<size_t> end = walkName(data, length, offset, nullptr);
        if (!end || length - *end < 4)
            return std::nullopt;
        offset = *end + 4;
    }

    std::vector<Record> records;
    // A section's start is known only once the section before it ends. So if one answer cannot be
    // read, the authority and additional sections are not read either.
    if (walkDnsRecords(data, length, offset, answers, records) == answers &&
        walkDnsRecords(data, length, offset, authorities, records) == authorities)
        walkDnsRecords(data, length, offset, additionals, records);

    MdnsAnswer answer;
    const Record* srv = pick(data, length, records, kTypeSrv, std::nullopt, [](const Record&) { return true; });
    std::optional<std::string> target;
    // SRV data is priority, weight, port at offset 4, then the target name from offset 6. Eight
    // bytes leave room for the port and at least a two-byte name.
    if (srv != nullptr && srv->dataLength >= 8) {
        answer.port = read16(data + srv->dataOffset + 4);
        std::string targetName;
        // The target's labels lie inside the record; its pointers may lead
        // back to any earlier part of the datagram.
        if (walkName(data, srv->dataOffset + srv->dataLength, srv->dataOffset + 6, &targetName))
            target = std::move(targetName);
    }
    std::optional<std::string> srvOwner;
    if (srv != nullptr) {
        std::string owner;
        walkName(data, length, srv->ownerOffset, &owner);
        srvOwner = std::move(owner);
    }

    // Only A records of 4 bytes and AAAA records of 16 are used, preferring those owned by the
    // SRV's target.
    const Record* a = pick(data, length, records, kTypeA, target, [](const Record& r) { return r.dataLength == 4; });
    if (a != nullptr)
        answer.address = numericAddress(AF_INET, data + a->dataOffset);
    const Record* aaaa =
        pick(data, length, records, kTypeAaaa, target, [](const Record& r) { return r.dataLength == 16; });
    if (aaaa != nullptr)
        answer.address6 = numericAddress(AF_INET6, data + aaaa->dataOffset);

    // A TXT record whose first string overruns it says nothing.
    const Record* txt =
        pick(data, length, records, kTypeTxt, srvOwner,
             [data](const Record& r) { return firstTxtString(data, r).has_value(); });
    if (txt != nullptr)
        answer.serverName = *firstTxtString(data, *txt);
    return answer;
}

std::optional<FoundServer> foundServer(const MdnsAnswer& answer, bool preferIPv6)
{
    // A zero port means no usable SRV record was found.
    if ((answer.address.empty() && answer.address6.empty()) || answer.port == 0)
        return std::nullopt;
    FoundServer found;
    // With both addresses and preferIPv6 false, the IPv4 address is used. With only an IPv6
    // address, that address is used whatever preferIPv6 says.
    if (preferIPv6 && !answer.address6.empty())
        found.host = answer.address6;
    else
        found.host = answer.address.empty() ? answer.address6 : answer.address;
    found.port = answer.port;
    found.name = answer.serverName;
    return found;
}

}  // namespace mdnscodec
