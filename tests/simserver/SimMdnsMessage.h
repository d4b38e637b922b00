#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simserver {

// What the simulated server announces about itself over multicast DNS.
struct MdnsAnnouncement {
    std::string serviceType = "_qzusb._tcp";  // without ".local"
    std::string instance = "simserver";       // instance label
    std::string hostLabel = "simserver";      // the SRV target is hostLabel.local
    std::string txtName = "Sim server";       // first TXT string
    uint16_t port = 0;
    std::array<uint8_t, 4> ipv4{127, 0, 0, 1};
    std::optional<std::array<uint8_t, 16>> ipv6;
};

// The first question of a query.
struct MdnsQuestion {
    uint16_t id = 0;
    std::string name;  // dotted, as sent
    uint16_t type = 0;
    uint16_t qclass = 0;
};

// The responder's reading of a received datagram: nothing when it is a
// response, has no question or cannot be read.
std::optional<MdnsQuestion> parseMdnsQuery(const uint8_t* data, size_t length);

// Whether the question asks for the announced service's instances (PTR).
bool mdnsQuestionMatches(const MdnsQuestion& question, const MdnsAnnouncement& announcement);

// The legacy unicast answer (RFC 6762, 6.7): the query's id, the question
// repeated, then PTR, SRV, TXT, A and, when set, AAAA, with names compressed
// against the question.
std::vector<uint8_t> buildMdnsAnswer(const MdnsQuestion& question, const MdnsAnnouncement& announcement);

}  // namespace simserver
