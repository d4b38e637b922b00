/*
 * Reads the first question of a received mDNS datagram and builds the legacy unicast answer to it.
 * parseMdnsQuery checks the header and walks uncompressed labels, and mdnsQuestionMatches compares
 * names case-insensitively. buildMdnsAnswer writes with Writer, which appends big-endian fields
 * and patches each record's data length after its data is written. Every name after the question
 * is a compression pointer into label offsets noted while the question was written.
 */
#include "SimMdnsMessage.h"

#include <cctype>

namespace simserver {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
// Used as the TTL of every record written.
constexpr uint32_t kLegacyTtl = 10;  // at most 10 s in answers to legacy queries

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class Writer {
public:
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void label(const std::string& text)
    {
        u8(static_cast<uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    // The top two bits mark a compression pointer, leaving 14 bits of offset; every pointer here
    // targets the question, which starts at offset 12.
    void pointer(size_t at) { u16(static_cast<uint16_t>(0xC000 | at)); }
    // Record header; returns where the data length goes.
    size_t recordHead(size_t ownerAt, uint16_t type, uint16_t rrclass)
    {
        pointer(ownerAt);
        u16(type);
        u16(rrclass);
        u32(kLegacyTtl);
        u16(0);
        return size() - 2;
    }
    void finish(size_t lengthAt)
    {
        // The length counts only bytes after the two-byte field: a field at offset 40 followed by
        // a 4-byte address gives size 46 and length 4.
        const size_t length = size() - lengthAt - 2;
        bytes[lengthAt] = static_cast<uint8_t>(length >> 8);
        bytes[lengthAt + 1] = static_cast<uint8_t>(length);
    }
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<MdnsQuestion> parseMdnsQuery(const uint8_t* data, size_t length)
{
    if (length < 12)
        return std::nullopt;
    MdnsQuestion question;
    question.id = be16(data);
    const uint16_t flags = be16(data + 2);
    // The 0x8000 flag bit marks a response, and a zero question count (bytes 4 and 5) leaves
    // nothing to answer.
    if ((flags & 0x8000) != 0 || be16(data + 4) == 0)
        return std::nullopt;
    // A question name has no pointers in what this responder answers.
    size_t at = 12;
    for (;;) {
        if (at >= length)
            return std::nullopt;
        const uint8_t n = data[at];
        if (n == 0)
            break;
        // Any length byte above 63, including a compression pointer's 0xC0 prefix, is rejected;
        // `length - at - 1` cannot underflow because at < length here.
        if (n > 63 || length - at - 1 < n)
            return std::nullopt;
        if (!question.name.empty())
            question.name += '.';
        question.name.append(reinterpret_cast<const char*>(data + at + 1), n);
        at += 1 + n;
    }
    // Skips the terminating zero, then requires four more bytes for type and class.
    ++at;
    if (length - at < 4)
        return std::nullopt;
    question.type = be16(data + at);
    question.qclass = be16(data + at + 2);
    return question;
}

bool mdnsQuestionMatches(const MdnsQuestion& question, const MdnsAnnouncement& announcement)
{
    // The top class bit is the mDNS unicast-response bit, so it is masked off before comparing
    // with class 1 (IN).
    return question.type == kTypePtr && (question.qclass & 0x7FFF) == 1 &&
           lower(question.name) == lower(announcement.serviceType + ".local");
}

std::vector<uint8_t> buildMdnsAnswer(const MdnsQuestion& question, const MdnsAnnouncement& a)
{
    Writer w;
    w.u16(question.id);
    w.u16(0x8400);  // response, authoritative
    w.u16(1);
    // Four answers (PTR, SRV, TXT, A), or five with AAAA.
    w.u16(a.ipv6 ? 5 : 4);
    w.u16(0);
    w.u16(0);

    // The question, spelt out once; every later name points into it.
    const size_t serviceAt = w.size();
    std::vector<size_t> labelAt;
    size_t start = 0;
    const std::string name = a.serviceType + ".local";
    // Splits at dots, with `<=` so the final label is written too: "_qzusb._tcp.local" gives
    // "_qzusb", "_tcp" and "local", and the last offset noted is that of "local".
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        labelAt.push_back(w.size());
        w.label(name.substr(start, dot - start));
        start = dot + 1;
    }
    w.u8(0);
    w.u16(kTypePtr);
    w.u16(1);
    const size_t localAt = labelAt.back();

    // The PTR owner is the service name; its data is the instance label followed by a pointer back
    // to the service name.
    size_t len = w.recordHead(serviceAt, kTypePtr, 1);
    const size_t instanceAt = w.size();
    w.label(a.instance);
    w.pointer(serviceAt);
    w.finish(len);

    // SRV, TXT, A and AAAA use class 0x8001, IN with the cache-flush bit, while the PTR keeps
    // plain class 1.
    len = w.recordHead(instanceAt, kTypeSrv, 0x8001);
    // Priority 0 and weight 0, then the port.
    w.u16(0);
    w.u16(0);
    w.u16(a.port);
    const size_t hostAt = w.size();
    w.label(a.hostLabel);
    // The SRV target is hostLabel followed by a pointer to "local", which reads as
    // hostLabel.local.
    w.pointer(localAt);
    w.finish(len);

    len = w.recordHead(instanceAt, kTypeTxt, 0x8001);
    // TXT data is length-prefixed strings: the announced name, then "version=1".
    w.label(a.txtName);
    w.label("version=1");
    w.finish(len);

    len = w.recordHead(hostAt, kTypeA, 0x8001);
    for (uint8_t b : a.ipv4)
        w.u8(b);
    w.finish(len);

    if (a.ipv6) {
        len = w.recordHead(hostAt, kTypeAaaa, 0x8001);
        for (uint8_t b : *a.ipv6)
            w.u8(b);
        w.finish(len);
    }
    return w.bytes;
}

}  // namespace simserver
