// The auto-find datagrams: the question that goes out and what an answer
// datagram yields, byte by byte.
#include "discovery/MdnsCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace mdnscodec;

namespace {

using Bytes = std::vector<uint8_t>;

// A DNS message written by hand: names are spelt out label by label, or are
// raw bytes (pointers) where a case needs them.
struct Datagram {
    // The message so far. Tests patch header bytes directly: bytes[5] and bytes[7] are the low
    // bytes of the question and answer counts.
    Bytes bytes;

    // The header is id 0, flags 0x8400 (in DNS, a response with the authoritative bit set), then
    // four big-endian counts. That makes 12 bytes, so the first name starts at offset 12, which
    // pointers {0xc0, 12} rely on.
    Datagram(uint16_t questions, uint16_t answers, uint16_t authorities = 0, uint16_t additionals = 0)
    {
        for (uint16_t v : {uint16_t(0), uint16_t(0x8400), questions, answers, authorities, additionals})
            u16(v);
    }
    // Appends big-endian, high byte first.
    Datagram& u16(uint16_t v)
    {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
        return *this;
    }
    Datagram& raw(const Bytes& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Each dot-separated part becomes a length byte plus its characters, and a zero byte ends the
    // name. For example, "hub-a.local" becomes 5 h u b - a 5 l o c a l 0, which is 13 bytes.
    Datagram& name(const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            bytes.push_back(uint8_t(dot - start));
            bytes.insert(bytes.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
            start = dot + 1;
        }
        bytes.push_back(0);
        return *this;
    }
    // A question: the name, type PTR, and class 0x8001 (class 1 with the top bit set).
    Datagram& question(const std::string& n) { return name(n).u16(kTypePtr).u16(0x8001); }
    // Owner name, then the record with `data` as given.
    Datagram& record(const std::string& owner, uint16_t type, const Bytes& data)
    {
        return name(owner).fields(type, uint16_t(data.size())).raw(data);
    }
    // The ten bytes after an owner name: type, class 0x8001, a 32-bit TTL of 120 written as two
    // halves, and the data length.
    Datagram& fields(uint16_t type, uint16_t dataLength)
    {
        return u16(type).u16(0x8001).u16(0).u16(120).u16(dataLength);
    }
};

// SRV data: priority 0, weight 0, the port, then the target name. The Datagram serves only as a
// writer, so its header is cleared first.
Bytes srv(uint16_t port, const std::string& target)
{
    Datagram d(0, 0);
    d.bytes.clear();
    d.u16(0).u16(0).u16(port).name(target);
    return d.bytes;
}

// TXT data holding one length-prefixed string.
Bytes txt(const std::string& first)
{
    Bytes b{uint8_t(first.size())};
    b.insert(b.end(), first.begin(), first.end());
    return b;
}

const std::string kService = "hub-a._qzusb._tcp.local";
const std::string kHost = "hub-a.local";
const Bytes kA{10, 0, 0, 5};
const Bytes kAAAA{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// One question and four answers. The PTR data is a pointer back to offset 12, the question name.
// Then come the SRV, a TXT naming "hub-a", and an A record for 10.0.0.5.
Datagram hubA()
{
    Datagram d(1, 4);
    d.question("_qzusb._tcp.local")
        .record("_qzusb._tcp.local", kTypePtr, {0xc0, 12})
        .record(kService, kTypeSrv, srv(7573, kHost))
        .record(kService, kTypeTxt, txt("hub-a"))
        .record(kHost, kTypeA, kA);
    return d;
}

// An A record, a record holding a chain of pointers that ends at the A
// record's name, and an SRV record whose owner points at the chain: reading
// the SRV owner takes `hops` pointers.
Datagram hopChain(int hops)
{
    // The A record's owner sits at offset 12. Record "c" holds hops - 1 two-byte pointers, each
    // pointing at the next, with the last pointing at 12.
    Datagram d(0, 3);
    d.record(kHost, kTypeA, kA);
    d.name("c").fields(kTypeTxt, uint16_t(2 * (hops - 1)));
    const size_t chain = d.bytes.size();
    for (int i = 0; i < hops - 1; ++i)
        d.raw({0xc0, uint8_t(i == hops - 2 ? 12 : chain + 2 * (i + 1))});
    // Eight SRV data bytes: priority, weight, port 7573, then zero bytes giving an empty target.
    d.raw({0xc0, uint8_t(chain)}).fields(kTypeSrv, 8).u16(0).u16(0).u16(7573).u16(0);
    return d;
}

// nullopt when either the parse or the choice of a server fails.
std::optional<FoundServer> find(const Bytes& b, bool preferIPv6 = false)
{
    auto answer = parseDatagram(b.data(), b.size());
    return answer ? foundServer(*answer, preferIPv6) : std::nullopt;
}

}  // namespace

// The plain query is a 12-byte header whose only nonzero field is a question count of 1, then the
// name, type 12 (PTR) and class 0x8001.
TEST(MdnsQuery, BytesForBothServiceTypes)
{
    const Bytes plain = buildQuery("_qzusb._tcp", 40000);
    const Bytes expected{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                         6, '_', 'q', 'z', 'u', 's', 'b', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
                         0, 12, 0x80, 0x01};
    EXPECT_EQ(plain, expected);
    const Bytes tls = buildQuery("_ssl_qzusb._tcp", 40000);
    // 39 = 12 header bytes + 11 + 5 + 6 + 1 for the labels and terminator + 4 for type and class.
    ASSERT_EQ(tls.size(), 39u);
    EXPECT_EQ(Bytes(tls.begin() + 12, tls.begin() + 23), (Bytes{10, '_', 's', 's', 'l', '_', 'q', 'z', 'u', 's', 'b'}));
    EXPECT_EQ(Bytes(tls.end() - 4, tls.end()), (Bytes{0, 12, 0x80, 0x01}));
    // A socket on the mDNS port itself asks for a multicast answer.
    EXPECT_EQ(buildQuery("_qzusb._tcp", 5353).back(), 1);
    // A 32-character single part and an empty label between dots both give an empty query.
    EXPECT_TRUE(buildQuery(std::string(32, 'a'), 40000).empty());
    EXPECT_TRUE(buildQuery("_a.._tcp", 40000).empty());
}

struct AnswerCase {
    const char* name;
    Bytes datagram;
    bool preferIPv6;
    std::optional<std::string> host;  // nothing: no server
    uint16_t port;
    std::string serverName;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class MdnsAnswerTable : public testing::TestWithParam<AnswerCase> {};

// has_value is asserted equal first, so *c.host is read only when a server is expected.
TEST_P(MdnsAnswerTable, Yields)
{
    const AnswerCase& c = GetParam();
    auto found = find(c.datagram, c.preferIPv6);
    ASSERT_EQ(found.has_value(), c.host.has_value());
    if (!found)
        return;
    EXPECT_EQ(found->host, *c.host);
    EXPECT_EQ(found->port, c.port);
    EXPECT_EQ(found->name, c.serverName);
}

namespace {

std::vector<AnswerCase> answerCases()
{
    std::vector<AnswerCase> cases;
    cases.push_back({"Plain", hubA().bytes, false, "10.0.0.5", 7573, "hub-a"});
    {
        // Legacy answers come without the question too.
        Datagram d(0, 3);
        d.record(kService, kTypeSrv, srv(7573, kHost)).record(kHost, kTypeA, kA).record(kService, kTypeTxt, txt("x"));
        cases.push_back({"NoQuestion", d.bytes, false, "10.0.0.5", 7573, "x"});
    }
    {
        Datagram d(0, 2);
        d.record(kHost, kTypeA, kA).record(kService, kTypeTxt, txt("hub-a"));
        cases.push_back({"NoSrv", d.bytes, false, std::nullopt, 0, ""});
    }
    {
        Datagram d(0, 2);
        // Seven SRV data bytes (port 0x1d95, that is 7573, and a one-byte empty target) give no
        // server. The eight-byte form used elsewhere does.
        d.record(kHost, kTypeA, kA).record(kService, kTypeSrv, {0, 0, 0, 0, 0x1d, 0x95, 0});
        cases.push_back({"ShortSrv", d.bytes, false, std::nullopt, 0, ""});
    }
    {
        Datagram d(0, 1);
        d.record(kService, kTypeSrv, srv(7573, kHost));
        cases.push_back({"NoAddress", d.bytes, false, std::nullopt, 0, ""});
    }
    {
        Datagram d = hubA();
        // Raises the answer count from 4 to 5 to cover the appended AAAA record.
        d.bytes[7] = 5;
        d.record(kHost, kTypeAaaa, kAAAA);
        cases.push_back({"BothAddressesTakeIPv4", d.bytes, false, "10.0.0.5", 7573, "hub-a"});
        cases.push_back({"BothAddressesPreferIPv6", d.bytes, true, "fd00::7", 7573, "hub-a"});
    }
    {
        Datagram d(0, 2);
        d.record(kService, kTypeSrv, srv(7573, kHost)).record(kHost, kTypeAaaa, kAAAA);
        // With no TXT record the server name is empty.
        cases.push_back({"OnlyIPv6", d.bytes, false, "fd00::7", 7573, ""});
    }
    {
        Datagram d = hubA();
        // The count claims two questions while only one is present, so the datagram gives nothing.
        d.bytes[5] = 2;
        cases.push_back({"TwoQuestions", d.bytes, false, std::nullopt, 0, ""});
    }
    {
        // A malformed or spoofed address must not make the client connect to itself.
        Datagram d(0, 2);
        // A five-byte A record is refused.
        d.record(kService, kTypeSrv, srv(7573, kHost)).record(kHost, kTypeA, {10, 0, 0, 5, 1});
        cases.push_back({"LongA", d.bytes, false, std::nullopt, 0, ""});
        // The count is raised to 3 for an added three-byte A record. Neither A record is used.
        d.bytes[7] = 3;
        d.record(kHost, kTypeA, {10, 0, 0});
        cases.push_back({"LongAndShortA", d.bytes, false, std::nullopt, 0, ""});
    }
    {
        Datagram d(0, 3);
        d.record(kService, kTypeTxt, txt("good"))
            .record(kService, kTypeSrv, srv(7573, kHost))
            .record(kHost, kTypeA, kA);
        // Each copy shares the three good records and raises the count to 4 for one extra TXT.
        Datagram bad = d;
        bad.bytes[7] = 4;
        // The length byte says 9 but only two bytes follow, so this TXT is skipped and "good"
        // stays.
        bad.record(kService, kTypeTxt, {9, 'a', 'b'});
        cases.push_back({"TxtLengthPastRecordIgnored", bad.bytes, false, "10.0.0.5", 7573, "good"});
        Datagram empty = d;
        empty.bytes[7] = 4;
        empty.record(kService, kTypeTxt, {0});
        // A later TXT with an empty first string overrides the earlier name.
        cases.push_back({"EmptyFirstStringReplacesName", empty.bytes, false, "10.0.0.5", 7573, ""});
        Datagram longName = d;
        longName.bytes[7] = 4;
        longName.record(kService, kTypeTxt, txt(std::string(40, 'n')));
        // A 40-character name is cut to 37 characters.
        cases.push_back({"LongNameCutAt37", longName.bytes, false, "10.0.0.5", 7573, std::string(37, 'n')});
    }
    {
        // Two servers in one datagram: the last SRV, with its own TXT and
        // address, not the last of each kind.
        const std::string serviceB = "B._qzusb._tcp.local";
        Datagram d(0, 6);
        // B's SRV targets "B.local", which pairs case-blindly with the A record for "b.local" and
        // the TXT for "b._qzusb…". Here the last SRV is hub-a's, so hub-a's address and name are
        // taken.
        d.record(serviceB, kTypeSrv, srv(7000, "B.local"))
            .record(kService, kTypeSrv, srv(7573, kHost))
            .record(kHost, kTypeA, kA)
            .record(kService, kTypeTxt, txt("hub-a"))
            .record("b.local", kTypeA, {10, 0, 0, 6})
            .record("b._qzusb._tcp.local", kTypeTxt, txt("hub-b"));
        cases.push_back({"TwoServersPairedByName", d.bytes, false, "10.0.0.5", 7573, "hub-a"});
        Datagram other(0, 6);
        other.record(kService, kTypeSrv, srv(7573, kHost))
            .record("b.local", kTypeA, {10, 0, 0, 6})
            .record("b._qzusb._tcp.local", kTypeTxt, txt("hub-b"))
            .record(serviceB, kTypeSrv, srv(7000, "B.local"))
            .record(kHost, kTypeA, kA)
            .record(kService, kTypeTxt, txt("hub-a"));
        cases.push_back({"TwoServersPairedByNameCaseless", other.bytes, false, "10.0.0.6", 7000, "hub-b"});
    }
    {
        // Names that pair with nothing: the last of each kind.
        Datagram d(0, 4);
        d.record("x.local", kTypeA, {10, 0, 0, 1})
            .record("y.local", kTypeA, {10, 0, 0, 2})
            .record(kService, kTypeSrv, srv(7573, kHost))
            .record("other", kTypeTxt, txt("z"));
        cases.push_back({"UnpairedTakeLast", d.bytes, false, "10.0.0.2", 7573, "z"});
    }
    {
        // The SRV target compressed back into the question name.
        Datagram d(1, 2);
        d.question("hub-a.local");  // offset 12
        d.record(kHost, kTypeA, kA);
        d.name("x").fields(kTypeSrv, 8).u16(0).u16(0).u16(7573).raw({0xc0, 12});
        d.record(kService, kTypeA, {10, 9, 9, 9});
        // There are three records but Datagram(1, 2) counted two, so the count is set to 3.
        d.bytes[7] = 3;
        cases.push_back({"CompressedTarget", d.bytes, false, "10.0.0.5", 7573, ""});
    }
    {
        // Records after the answers count only when every answer was read.
        Datagram d(0, 1, 0, 2);
        d.record(kService, kTypeSrv, srv(7573, kHost)).record(kHost, kTypeA, kA).record(kService, kTypeTxt, txt("add"));
        cases.push_back({"AdditionalRecords", d.bytes, false, "10.0.0.5", 7573, "add"});
        Datagram cut(0, 2, 0, 1);
        cut.record(kService, kTypeSrv, srv(7573, kHost));
        // This answer claims 200 data bytes past the end, so the walk stops. The SRV then has no
        // address.
        cut.name("z").fields(kTypeTxt, 200);  // runs past the datagram
        cut.record(kHost, kTypeA, kA);
        cases.push_back({"AnswerPastEndStopsWalk", cut.bytes, false, std::nullopt, 0, ""});
    }
    {
        // A pointer to itself, and a chain of 17 pointers.
        Datagram loop(0, 2);
        loop.record(kHost, kTypeA, kA);
        // The owner is a pointer to its own offset.
        loop.raw({0xc0, uint8_t(loop.bytes.size())}).fields(kTypeSrv, 8).u16(0).u16(0).u16(7573).u16(0);
        cases.push_back({"PointerLoop", loop.bytes, false, std::nullopt, 0, ""});
        // Seventeen pointers are refused, while SixteenHopsAreFollowed below passes with sixteen.
        cases.push_back({"SeventeenHops", hopChain(17).bytes, false, std::nullopt, 0, ""});
    }
    {
        Datagram many(0, 2);
        many.record(kHost, kTypeA, kA);
        std::string longName;
        // Sixty-six one-letter labels take only 66 × 2 + 1 = 133 bytes, well under 255, so the
        // label count alone is refused. substr(2) drops one "l." to leave 65 labels, which is
        // accepted.
        for (int i = 0; i < 66; ++i)
            longName += (i ? "." : "") + std::string("l");
        many.record(longName, kTypeSrv, srv(7573, kHost));
        cases.push_back({"SixtySixLabels", many.bytes, false, std::nullopt, 0, ""});
        Datagram ok(0, 2);
        ok.record(kHost, kTypeA, kA);
        ok.record(longName.substr(2), kTypeSrv, srv(7573, kHost));
        cases.push_back({"SixtyFiveLabels", ok.bytes, false, "10.0.0.5", 7573, ""});
    }
    {
        // Names are at most 255 bytes, however many pointers they take.
        std::string label(60, 'n');
        const std::string owner = label + "." + label + "." + label + "." + label + "._qzusb._tcp.local";  // 263 bytes
        Datagram d(0, 2);
        d.record(kHost, kTypeA, kA).record(owner, kTypeSrv, srv(7573, kHost));
        cases.push_back({"OwnerNameOver255Bytes", d.bytes, false, std::nullopt, 0, ""});
        Datagram pointed(0, 3);
        pointed.record(kHost, kTypeA, kA);
        const uint8_t longAt = uint8_t(pointed.bytes.size());
        pointed.name(label + "." + label + "." + label).fields(kTypeTxt, 0);  // 184 bytes
        // 82 bytes of labels before the pointer to it.
        pointed.raw({uint8_t(label.size())}).raw(Bytes(label.begin(), label.end()));
        // 61 + 21 = 82 bytes of labels here, plus the 184 bytes behind the pointer, exceeds 255.
        pointed.raw({uint8_t(20)}).raw(Bytes(20, 'p')).raw({0xc0, longAt});
        pointed.fields(kTypeSrv, 8).u16(0).u16(0).u16(7573).u16(0);
        cases.push_back({"OwnerNameOver255BytesThroughAPointer", pointed.bytes, false, std::nullopt, 0, ""});
    }
    {
        // Only the first 64 records of a datagram are read.
        for (uint16_t fillers : {uint16_t(62), uint16_t(63)}) {
            Datagram d(0, uint16_t(fillers + 2));
            for (uint16_t i = 0; i < fillers; ++i)
                d.record("f", kTypeTxt, txt("f"));
            d.record(kHost, kTypeA, kA).record(kService, kTypeSrv, srv(7573, kHost));
            if (fillers == 62)
                cases.push_back({"SrvIsRecord64", d.bytes, false, "10.0.0.5", 7573, "f"});
            else
                cases.push_back({"SrvIsRecord65", d.bytes, false, std::nullopt, 0, ""});
        }
    }
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mdns, MdnsAnswerTable, testing::ValuesIn(answerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(MdnsAnswer, SixteenHopsAreFollowed)
{
    auto found = find(hopChain(16).bytes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 7573);
}

// Every prefix of hubA, from zero bytes to one byte short, must give no server. A zero length
// still gets a one-byte buffer.
TEST(MdnsAnswer, EveryTruncationIsSafe)
{
    const Bytes full = hubA().bytes;
    for (size_t length = 0; length < full.size(); ++length) {
        // Exactly the bytes received, on the heap, so that a read past them is caught.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[length ? length : 1]);
        std::copy(full.begin(), full.begin() + long(length), cut.get());
        auto answer = parseDatagram(cut.get(), length);
        EXPECT_FALSE(answer && foundServer(*answer, false)) << length;
    }
    // The whole datagram does give a server, so the loop above exercised input that can succeed.
    EXPECT_TRUE(find(full));
}

TEST(MdnsAnswer, ManyRecordsOwnedByOneLongNameFindTheServerNamedFirst)
{
    // A full datagram of records pointing at one long name: only the first
    // 64 are read, and owners are compared without being spelt out.
    std::string label(60, 'n');
    const std::string longName = label + "." + label + "." + label + ".x";
    Datagram d(0, 0);
    d.record(kService, kTypeSrv, srv(7573, kHost)).record(kHost, kTypeA, kA);
    // Offset of the long owner name that every filler record points back to.
    const size_t longAt = d.bytes.size();
    d.record(longName, kTypeTxt, txt("first"));
    uint16_t records = 3;
    // Each filler takes 13 bytes: a 2-byte pointer, 10 field bytes and a 1-byte empty TXT. Fillers
    // are added while the next one still fits in kDatagramBufferSize.
    while (d.bytes.size() + 13 <= kDatagramBufferSize) {
        d.raw({0xc0, uint8_t(longAt)}).fields(kTypeTxt, 1).raw({0});
        ++records;
    }
    // The final record count is written into the answer-count bytes 6 and 7, big-endian.
    d.bytes[6] = uint8_t(records >> 8);
    d.bytes[7] = uint8_t(records);
    ASSERT_GT(records, 600);
    auto found = find(d.bytes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->host, "10.0.0.5");
    EXPECT_EQ(found->port, 7573);
    // No TXT record has the SRV's owner: the last one read, the 64th record.
    EXPECT_EQ(found->name, "");
}

// One reply-table row: a datagram and whether it counts as an answer to the "_qzusb._tcp"
// question.
struct ReplyCase {
    const char* name;
    Bytes datagram;
    bool answers;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class MdnsReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(MdnsReplyTable, AnswersOurQuery)
{
    const ReplyCase& c = GetParam();
    EXPECT_EQ(answersQuery(c.datagram.data(), c.datagram.size(), "_qzusb._tcp"), c.answers);
}

namespace {

std::vector<ReplyCase> replyCases()
{
    std::vector<ReplyCase> cases;
    cases.push_back({"OurQuestionRepeated", hubA().bytes, true});
    {
        Datagram d(1, 0);
        d.question("_QZUSB._TCP.Local");
        cases.push_back({"OurQuestionInOtherCase", d.bytes, true});
    }
    // A response without any question is accepted as an answer.
    cases.push_back({"NoQuestion", Datagram(0, 0).bytes, true});
    {
        Datagram d(1, 0);
        d.question("_ssl_qzusb._tcp.local");
        cases.push_back({"OtherServiceType", d.bytes, false});
    }
    {
        Datagram d(1, 0);
        d.question("_qzusb._tcp.local.evil");
        cases.push_back({"LongerName", d.bytes, false});
    }
    {
        Datagram d(1, 0);
        // The right name, but type SRV and class 1 instead of a PTR question.
        d.name("_qzusb._tcp.local").u16(kTypeSrv).u16(1);
        cases.push_back({"NotPtr", d.bytes, false});
    }
    {
        Datagram d = hubA();
        // bytes[2] is the high byte of the flags. Zeroing it clears the response bit.
        d.bytes[2] = 0;  // flags 0: a query
        cases.push_back({"Query", d.bytes, false});
    }
    {
        Datagram d = hubA();
        d.bytes[5] = 2;
        cases.push_back({"TwoQuestions", d.bytes, false});
    }
    {
        Datagram d(1, 0);
        d.name("_qzusb._tcp.local").u16(kTypePtr);
        // The question stops after its type, with no class.
        cases.push_back({"QuestionCut", d.bytes, false});
    }
    // Four bytes, shorter than the 12-byte header.
    cases.push_back({"ShortHeader", Bytes{0, 0, 0x84, 0}, false});
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mdns, MdnsReplyTable, testing::ValuesIn(replyCases()),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });
