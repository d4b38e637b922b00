// Hub texts read both ways: as an item of the manual hub list and as the hub
// text of "MANUAL HUB ADD" / "MANUAL HUB REMOVE".
#include "core/HubText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct HubTextCase {
    std::string text;
    const char* entryHost;  // nullptr: the list skips the item
    int32_t entryPort;
    std::string requestHost;
    int32_t requestPort;
    HubTextFault fault;  // what "MANUAL HUB ADD" refuses
};

TEST(HubText, ReadsListItemsAndRequestTexts)
{
    using F = HubTextFault;
    const std::string h253(253, 'h');
    const std::string h254(254, 'h');
    const std::vector<HubTextCase> cases = {
        {"hub1:7573", "hub1", 7573, "hub1", 7573, F::None},
        {" myhost:7575 ", "myhost", 7575, "myhost", 7575, F::None},
        {"Hub1.Example:7573", "hub1.example", 7573, "Hub1.Example", 7573, F::None},
        {"myhost:1", "myhost", 1, "myhost", 1, F::None},
        {"myhost:65535", "myhost", 65535, "myhost", 65535, F::None},
        // In the list the port follows the last colon; a request's bare IPv6
        // address has no port.
        {"fe80::1:7573", "fe80::1", 7573, "fe80::1:7573", kDefaultHubPort, F::None},
        {"fe80::1", "fe80:", 1, "fe80::1", kDefaultHubPort, F::None},
        {"fe80::1:notaport", nullptr, 0, "fe80::1:notaport", kDefaultHubPort, F::None},
        {"[fe80::1]:7575", "fe80::1", 7575, "[fe80::1]", 7575, F::None},
        {"[fe80::1]", nullptr, 0, "[fe80::1]", kDefaultHubPort, F::None},
        {"[fe80::1]:", nullptr, 0, "[fe80::1]", kDefaultHubPort, F::BadPort},
        // Blanks inside the list item are no part of host or port; the
        // normalized host is the same however many layers it was wrapped in.
        {" [ Hub1 ] : 7573 ", "hub1", 7573, "[ Hub1 ] ", kDefaultHubPort, F::BadPort},
        {"[ Hub1 ] :7573", "hub1", 7573, "[ Hub1 ] ", 7573, F::None},
        {"[[hub1]]:1", "hub1", 1, "[[hub1]]", 1, F::None},
        {"myhost: 7", "myhost", 7, "myhost", kDefaultHubPort, F::BadPort},
        // No port, a port out of range or not plain digits, no host.
        {"myhost", nullptr, 0, "myhost", kDefaultHubPort, F::None},
        {"myhost:", nullptr, 0, "myhost", kDefaultHubPort, F::BadPort},
        {"myhost:abc", nullptr, 0, "myhost", kDefaultHubPort, F::BadPort},
        {"myhost:12x", nullptr, 0, "myhost", 12, F::BadPort},
        {"myhost:0", nullptr, 0, "myhost", 0, F::BadPort},
        {"myhost:65536", nullptr, 0, "myhost", 65536, F::BadPort},
        {"myhost:070000", nullptr, 0, "myhost", 70000, F::BadPort},
        {"myhost:99999999999", nullptr, 0, "myhost", INT32_MAX, F::BadPort},
        {"myhost:-1", nullptr, 0, "myhost", kDefaultHubPort, F::BadPort},
        {"myhost:+7573", nullptr, 0, "myhost", kDefaultHubPort, F::BadPort},
        {":7573", nullptr, 0, "", 7573, F::None},
        {"[]:7573", nullptr, 0, "[]", 7573, F::None},
        {"", nullptr, 0, "", kDefaultHubPort, F::None},
        {"abcdefghij-klmnopqrstuvw", nullptr, 0, "abcdefghij-klmnopqrstuvw", kDefaultHubPort, F::None},
        // A host name is at most 253 bytes, brackets aside.
        {h253 + ":1", h253.c_str(), 1, h253, 1, F::None},
        {"[" + h253 + "]:1", h253.c_str(), 1, "[" + h253 + "]", 1, F::None},
        {h254, nullptr, 0, h254, kDefaultHubPort, F::HostTooLong},
        {h254 + ":1", h254.c_str(), 1, h254, 1, F::HostTooLong},
    };
    for (const HubTextCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const wxString text = wxString::FromUTF8(c.text.c_str());

        HostPort entry;
        ASSERT_EQ(readHubListEntry(text, entry), c.entryHost != nullptr);
        if (c.entryHost != nullptr) {
            EXPECT_EQ(entry.host, c.entryHost);
            EXPECT_EQ(entry.port, c.entryPort);
            // What the list writes back for the hub reads as the same hub.
            HostPort again;
            ASSERT_TRUE(readHubListEntry(wxString::Format("%s:%d", entry.host, entry.port), again));
            EXPECT_EQ(again.host, entry.host);
            EXPECT_EQ(normalizeHubHost(entry.host), entry.host);
        }
        // The list names the hub it reads, in any spelling of its host.
        const wxString spelled = "[" + wxString::FromUTF8(c.entryHost != nullptr ? c.entryHost : "").Upper() + "]";
        EXPECT_EQ(hubListNames("x:1," + text, spelled, c.entryPort), c.entryHost != nullptr);

        const HostPort request = parseHostPort(text);
        EXPECT_EQ(request.host, wxString::FromUTF8(c.requestHost.c_str()));
        EXPECT_EQ(request.port, c.requestPort);
        EXPECT_EQ(checkHubText(text), c.fault);
    }
}

}  // namespace
