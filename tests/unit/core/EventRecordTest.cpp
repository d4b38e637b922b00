/*
 * Checks the records carried on the event bus. Each record is rendered field by field through
 * Fields. A default record must render as zero and empty. Copy construction, copy assignment,
 * self-assignment and a trip through a cloned wxThreadEvent via eventbus::takePayload must each
 * give equal values in storage of their own, and those values must outlive the source and the
 * event. checkRecord runs that sequence for one type, given a fill lambda that sets every field
 * and a render lambda that lists them in a fixed order; recordCase wraps the pair as one row of
 * the DefaultsCopiesAndBusTrip table. The two later tests cover how setData sizes byte blocks, and
 * how takePayload refuses an event whose payload is another class or which has none, leaving the
 * target as it was.
 */
#include <gtest/gtest.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ComPortAddedPayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EncryptedRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/HostPortPayload.h"
#include "core/IPCRequestPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/LogItem.h"
#include "core/LogItemEvent.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/ReversePayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumenoPayload.h"
#include "core/UnbindAckEvent.h"
#include "PayloadEventSource.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Every field of a record rendered as text, plus the storage behind its
// texts and byte blocks, so copies can be compared and checked for sharing.
class Fields {
public:
    // One entry per rendered field, in render order. Texts are single-quoted so an empty text
    // reads as '' and stays distinct from a number; a byte block adds two entries.
    std::vector<std::string> values;
    // Addresses of the buffers behind non-empty wxStrings and byte blocks. checkRecord fails if
    // any address in a copy's list also appears in its source's list.
    std::vector<const void*> storage;

    Fields& operator<<(const wxString& text)
    {
        // For example, the text hub.lan becomes 'hub.lan' and an empty text becomes '', which
        // isZero counts as zero.
        values.push_back("'" + std::string(text.utf8_str()) + "'");
        // Only a non-empty text adds its buffer address, so empty strings are never reported as
        // shared storage.
        if (!text.empty())
            storage.push_back(text.wx_str());
        return *this;
    }
    // A text that is no field of its own (log record locations, extra values).
    Fields& operator<<(const char* text)
    {
        // A null pointer renders as '' like an empty text, so a default wxLogRecordInfo's null
        // filename and func count as zero. No storage entry is added, because these texts are not
        // owned by the record.
        values.push_back("'" + std::string(text != nullptr ? text : "") + "'");
        return *this;
    }
    // Takes arithmetic fields only; other field types must match one of the other overloads.
    template <class N, class = std::enable_if_t<std::is_arithmetic<N>::value>>
    Fields& operator<<(N number)
    {
        // Unary plus promotes bool and small integer types to int before to_string, so true
        // renders as 1 and a uint8_t of 3 renders as 3.
        values.push_back(std::to_string(+number));
        return *this;
    }
    template <size_t Size>
    Fields& operator<<(const std::array<uint8_t, Size>& bytes)
    {
        // Arrays render as lowercase hex, two digits per byte; for example pattern<4>(4) gives
        // 04050607. An array lives inside its record, so it adds no storage entry.
        values.push_back(hex(bytes.data(), Size));
        return *this;
    }
    Fields& operator<<(const void* pointer)
    {
        char text[32];
        // snprintf truncates at the buffer size rather than writing past it.
        std::snprintf(text, sizeof text, "%p", pointer);
        // Pointers are compared by value only, so every copy of a record must hold the same
        // address. A null pointer renders as null, which isZero accepts.
        values.push_back(pointer != nullptr ? text : "null");
        return *this;
    }
    // Renders a byte block as two entries, its length and then its bytes in hex, and records the
    // block's address for the sharing check.
    Fields& block(const uint8_t* data, int32_t length)
    {
        values.push_back(std::to_string(length));
        // When data is null the bytes entry is empty whatever the length, and isZero counts an
        // empty entry as zero, just as it counts a length of 0.
        values.push_back(data != nullptr ? hex(data, static_cast<size_t>(length)) : "");
        if (data != nullptr)
            storage.push_back(data);
        return *this;
    }

private:
    // Formats each byte with %02x, so someBytes {1, 2, 3, 0, 0xff} becomes 01020300ff. digits
    // holds the two characters plus the terminator.
    static std::string hex(const uint8_t* bytes, size_t size)
    {
        std::string out;
        char digits[3];
        for (size_t i = 0; i < size; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
            out += digits;
        }
        return out;
    }
};

bool isZero(const std::string& value)
{
    // A value counts as zero when it is null or made only of 0 digits and quotes. 0, '', 00000000
    // and the empty entry of a null byte block all pass; 1 and 'x' do not.
    return value == "null" || value.find_first_not_of("0'") == std::string::npos;
}

template <size_t Size>
std::array<uint8_t, Size> pattern(uint8_t first)
{
    // Fills the array with consecutive bytes starting at first, wrapping past 255. For example
    // pattern<4>(4) is {4, 5, 6, 7} and pattern<16>(1) runs from 1 to 16, so neither renders as
    // zero.
    std::array<uint8_t, Size> bytes{};
    for (size_t i = 0; i < Size; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Checks the rules every bus record follows: defaults are zero and empty;
// copy construction, copy assignment and the trip through an event's wxAny
// copy every field into storage of their own; a copy outlives its source.
template <class T>
void checkRecord(const std::function<void(T&)>& fill, const std::function<void(Fields&, const T&)>& render)
{
    // Renders through the caller's lambda, so a field that render leaves out is never compared.
    auto fieldsOf = [&](const T& record) {
        Fields fields;
        render(fields, record);
        return fields;
    };

    // A default-constructed record must render every listed field as zero or empty.
    const Fields zero = fieldsOf(T());
    for (size_t i = 0; i < zero.values.size(); ++i)
        EXPECT_TRUE(isZero(zero.values[i])) << "default of field " << i << " is " << zero.values[i];

    // Held on the heap so it can be destroyed below while the copies live on.
    auto source = std::make_unique<T>();
    fill(*source);
    const Fields filled = fieldsOf(*source);
    // Both renderings must list the same fields, so the filled record can be compared entry by
    // entry against the default.
    ASSERT_EQ(filled.values.size(), zero.values.size());
    // A fill value equal to the default would let a copy that drops the field still pass, so every
    // field must change.
    for (size_t i = 0; i < filled.values.size(); ++i)
        EXPECT_NE(filled.values[i], zero.values[i]) << "the test leaves field " << i << " unset";

    T constructed(*source);
    T assigned;
    // Filled before the assignment, so copy assignment has to replace texts and blocks the target
    // already holds, not only fill an empty record.
    fill(assigned);
    assigned = *source;

    // The payload goes through SetPayload and a Clone, as a queued event would, before takePayload
    // reads it into a separate record.
    wxThreadEvent event(wxEVT_THREAD, ID_DEVICE_CHANGED);
    event.SetPayload(*source);
    std::unique_ptr<wxEvent> queued(event.Clone());
    T carried;
    // takePayload reads from the clone, so the value must survive wxEvent's copy; a false result
    // ends this row's check.
    ASSERT_TRUE(eventbus::takePayload(static_cast<const wxThreadEvent&>(*queued), carried));

    // Assigning through a reference performs a self-assignment; the checks below require assigned
    // to keep every value afterwards.
    T& self = assigned;
    assigned = self;

    // Each copy must render the same values as the source, and none of its text buffers or byte
    // blocks may sit at an address the source uses.
    for (const T* copy : {&constructed, &assigned, &carried}) {
        const Fields copied = fieldsOf(*copy);
        EXPECT_EQ(copied.values, filled.values);
        for (const void* place : copied.storage)
            EXPECT_EQ(std::count(filled.storage.begin(), filled.storage.end(), place), 0) << "storage shared";
    }

    *source = T();
    // The source has already been reset to a default record and is now destroyed. The original
    // event's payload is then replaced and the clone dropped, so any storage a copy still pointed
    // into is gone.
    source.reset();
    event.SetPayload(0);
    queued.reset();
    // The copies must still render the values taken before their sources went away.
    for (const T* copy : {&constructed, &assigned, &carried})
        EXPECT_EQ(fieldsOf(*copy).values, filled.values);
}

// One table row: a name for SCOPED_TRACE and a closure that runs checkRecord for one record type.
struct RecordCase {
    const char* name;
    std::function<void()> check;
};

template <class T>
RecordCase recordCase(const char* name, std::function<void(T&)> fill, std::function<void(Fields&, const T&)> render)
{
    // fill and render are captured by value because the row outlives this call.
    return {name, [fill, render] { checkRecord<T>(fill, render); }};
}

// Five bytes including 0 and 0xff, used as the byte block for setData; their hex form is
// 01020300ff.
const uint8_t someBytes[] = {1, 2, 3, 0, 0xff};

TEST(EventRecord, DefaultsCopiesAndBusTrip)
{
    // In each row, fill must set every field that render lists to a value other than its default,
    // and render must list the fields a copy has to keep.
    const RecordCase cases[] = {
        recordCase<ConnectionEvent>(
            "ConnectionEvent",
            [](ConnectionEvent& r) {
                r.serverName = "name";
                r.interfaceName = "eth0";
                r.hostname = "hub.lan";
                r.host = "10.1.1.1";
                r.serverSerial = "SER";
                r.serverMajor = 5;
                r.serverMinor = 6;
                r.serverRevision = 7;
                r.remoteAdmin = true;
                r.port = 17602;
                r.error = true;
                r.secure = true;
                r.connectionId = 9;
                r.state = 3;
                r.connectedTime = 1700000000;
                r.uuid = pattern<16>(1);
                r.transportId = pattern<16>(2);
                r.lumenoAvailable = 1;
                r.lumenoEnabled = 1;
                r.lumenoId = pattern<16>(3);
                r.lumenoPin = pattern<4>(4);
                r.lumenoAuthorized = 1;
            },
            [](Fields& f, const ConnectionEvent& r) {
                f << r.serverName << r.interfaceName << r.hostname << r.host << r.serverSerial << r.serverMajor
                  << r.serverMinor << r.serverRevision << r.remoteAdmin << r.port << r.error << r.secure
                  << r.connectionId << r.state << r.connectedTime << r.uuid << r.transportId << r.lumenoAvailable
                  << r.lumenoEnabled << r.lumenoId << r.lumenoPin << r.lumenoAuthorized;
            }),
        recordCase<DeviceEvent>(
            "DeviceEvent",
            [](DeviceEvent& r) {
                r.vendor = "Vendor";
                r.product = "Product";
                r.idVendor = 0x1234;
                r.idProduct = 0x5678;
                r.address = 4000000000u;
                r.connectionId = 65535;
                r.state = 3;
                r.serverSerial = "S";
                r.serverName = "N";
                r.serverInterfaceName = "I";
                r.deviceSerial = "D";
                r.connectionUUID = pattern<16>(1);
                // Same bytes as connectionUUID; the check only needs each field to differ from its
                // default.
                r.boundConnectionUUID = pattern<16>(1);
                r.boundConnectionIp = pattern<4>(10);
                r.boundConnectionIp6 = pattern<16>(20);
                r.boundClientHostname = "client";
                r.nickname = "nick";
                r.clientId = "cid";
                r.numConfigurations = 1;
                r.numInterfacesInFirstConfiguration = 2;
                r.firstInterfaceClass = 3;
                r.firstInterfaceSubClass = 4;
                r.firstInterfaceProtocol = 5;
                r.hideClientInfo = true;
            },
            [](Fields& f, const DeviceEvent& r) {
                f << r.vendor << r.product << r.idVendor << r.idProduct << r.address << r.connectionId << r.state
                  << r.serverSerial << r.serverName << r.serverInterfaceName << r.deviceSerial << r.connectionUUID
                  << r.boundConnectionUUID << r.boundConnectionIp << r.boundConnectionIp6 << r.boundClientHostname
                  << r.nickname << r.clientId << r.numConfigurations << r.numInterfacesInFirstConfiguration
                  << r.firstInterfaceClass << r.firstInterfaceSubClass << r.firstInterfaceProtocol
                  << r.hideClientInfo;
            }),
        recordCase<MessageBoxEvent>(
            "MessageBoxEvent", [](MessageBoxEvent& r) { r = MessageBoxEvent("Cannot open %s", 516); },
            [](Fields& f, const MessageBoxEvent& r) { f << r.text << r.style; }),
        recordCase<BindAckEvent>(
            "BindAckEvent",
            [](BindAckEvent& r) {
                r.address = 1;
                r.connectionId = 2;
                r.result = 6;
            },
            [](Fields& f, const BindAckEvent& r) { f << r.address << r.connectionId << r.result; }),
        recordCase<UnbindAckEvent>(
            "UnbindAckEvent",
            [](UnbindAckEvent& r) {
                r.address = 1;
                r.connectionId = 2;
                r.status = 2;
            },
            [](Fields& f, const UnbindAckEvent& r) { f << r.address << r.connectionId << r.status; }),
        recordCase<LookupStateChangePayload>(
            "LookupStateChangePayload",
            [](LookupStateChangePayload& r) {
                // The test only renders this address, so each copy must carry the same value.
                r.service = reinterpret_cast<LookupService*>(0x2000);
                r.host = "10.0.0.2:17602";
            },
            // The transport's holder is shared by its copies, not copied
            // (see TakeOnceTest and FoundServerHandOverTest).
            [](Fields& f, const LookupStateChangePayload& r) {
                f << static_cast<const void*>(r.service) << r.host;
            }),
        recordCase<LookupStateControlEvent>(
            "LookupStateControlEvent",
            [](LookupStateControlEvent& r) {
                r.name = "Manual";
                r.command = 2;
            },
            [](Fields& f, const LookupStateControlEvent& r) { f << r.name << r.command; }),
        recordCase<ServerConfigChangedEvent>(
            "ServerConfigChangedEvent",
            [](ServerConfigChangedEvent& r) {
                r.connectionId = 4;
                r.serverName = "new";
                r.serverSerial = "S";
                r.lumenoAvailable = 1;
                r.lumenoEnabled = 1;
                r.lumenoId = pattern<16>(7);
                r.lumenoPin = pattern<4>(8);
                r.lumenoAuthorized = 1;
            },
            [](Fields& f, const ServerConfigChangedEvent& r) {
                f << r.connectionId << r.serverName << r.serverSerial << r.lumenoAvailable << r.lumenoEnabled
                  << r.lumenoId << r.lumenoPin << r.lumenoAuthorized;
            }),
        recordCase<GetPasswordPayload>(
            "GetPasswordPayload",
            [](GetPasswordPayload& r) {
                r.prompt = "Password for key";
                // Rendered as an address, so every copy must point at the same rendezvous object,
                // not at one of its own.
                r.rendezvous = std::make_shared<PasswordRendezvous>();
            },
            [](Fields& f, const GetPasswordPayload& r) {
                f << r.prompt << static_cast<const void*>(r.rendezvous.get());
            }),
        recordCase<AppExitRequestPayload>(
            "AppExitRequestPayload", [](AppExitRequestPayload& r) { r.askIfBusy = true; },
            [](Fields& f, const AppExitRequestPayload& r) { f << r.askIfBusy; }),
        recordCase<ClearAutoUsePayload>(
            "ClearAutoUsePayload", [](ClearAutoUsePayload& r) { r.pattern = "*"; },
            [](Fields& f, const ClearAutoUsePayload& r) { f << r.pattern; }),
        recordCase<SetDebugLevelPayload>(
            "SetDebugLevelPayload",
            [](SetDebugLevelPayload& r) {
                r.level = 255;
                r.text = "all";
            },
            [](Fields& f, const SetDebugLevelPayload& r) { f << r.level << r.text; }),
        recordCase<PortPowerControlPayload>(
            "PortPowerControlPayload",
            [](PortPowerControlPayload& r) {
                r.address = 3;
                r.connectionId = 4;
                r.state = 1;
            },
            [](Fields& f, const PortPowerControlPayload& r) { f << r.address << r.connectionId << r.state; }),
        recordCase<RequestDevicePasswordPayload>(
            "RequestDevicePasswordPayload",
            [](RequestDevicePasswordPayload& r) {
                r.address = 3;
                r.connectionId = 4;
                r.retry = 1;
            },
            [](Fields& f, const RequestDevicePasswordPayload& r) { f << r.address << r.connectionId << r.retry; }),
        recordCase<RenameServerByHostnamePortEvent>(
            "RenameServerByHostnamePortEvent",
            [](RenameServerByHostnamePortEvent& r) {
                r.host = "hub";
                r.port = 17602;
                r.serverName = "renamed";
            },
            [](Fields& f, const RenameServerByHostnamePortEvent& r) { f << r.host << r.port << r.serverName; }),
        recordCase<ListReverseClientsAckPayload>(
            "ListReverseClientsAckPayload",
            [](ListReverseClientsAckPayload& r) {
                r.serverSerial = "S";
                r.clients = "a:1\nb:2";
            },
            [](Fields& f, const ListReverseClientsAckPayload& r) { f << r.serverSerial << r.clients; }),
        recordCase<EncryptedRequest>(
            "EncryptedRequest",
            [](EncryptedRequest& r) {
                // setData takes the bytes and their count; render reads them back through data and
                // length as one block.
                r.setData(someBytes, sizeof someBytes);
                r.connectionId = 70000;
            },
            [](Fields& f, const EncryptedRequest& r) { f.block(r.data, r.length) << r.connectionId; }),
        recordCase<StartServerAdminPayload>(
            "StartServerAdminPayload",
            [](StartServerAdminPayload& r) {
                r.setData(someBytes, sizeof someBytes);
                r.connectionId = 5;
                r.serverName = "hub";
            },
            [](Fields& f, const StartServerAdminPayload& r) {
                f.block(r.data, r.length) << r.connectionId << r.serverName;
            }),
        recordCase<RemoteExecResponse>(
            "RemoteExecResponse", [](RemoteExecResponse& r) { r.setData(someBytes, sizeof someBytes); },
            [](Fields& f, const RemoteExecResponse& r) { f.block(r.data, r.length); }),
        recordCase<GetTimeInUseAckPayload>(
            "GetTimeInUseAckPayload",
            [](GetTimeInUseAckPayload& r) {
                r.address = 1;
                r.connectionId = 2;
                r.timeInUse = -5000000000;
            },
            [](Fields& f, const GetTimeInUseAckPayload& r) { f << r.address << r.connectionId << r.timeInUse; }),
        recordCase<ComPortAddedPayload>(
            "ComPortAddedPayload",
            [](ComPortAddedPayload& r) {
                r.portName = "/dev/ttyUSB0";
                r.deviceKey = 7;
            },
            [](Fields& f, const ComPortAddedPayload& r) { f << r.portName << r.deviceKey; }),
        recordCase<IPCRequestPayload>(
            "IPCRequestPayload",
            [](IPCRequestPayload& r) {
                // Rendered by value only, like the lookup service address above.
                r.syncClass = reinterpret_cast<SyncClass*>(0x50);
                r.requestText = "LIST";
            },
            [](Fields& f, const IPCRequestPayload& r) {
                f << static_cast<const void*>(r.syncClass) << r.requestText;
            }),
        recordCase<LogItem>(
            "LogItem",
            [](LogItem& r) {
                // The info carries a location, a timestamp and two stored extra values, so a copy
                // must keep the extra values as well as the fixed fields.
                wxLogRecordInfo info("file.cpp", 12, "func", "comp");
                info.timestampMS = 1234;
                info.StoreValue("key", "value");
                info.StoreValue("number", 7);
                // Level, text and info are given together through the constructor, and the result
                // is assigned to the record.
                r = LogItem(wxLOG_Warning, "careful", info);
            },
            [](Fields& f, const LogItem& r) {
                wxString extra;
                wxUIntPtr number = 0;
                // On a default record both lookups find nothing and leave '' and 0, which count as
                // zero.
                r.info.GetStrValue("key", &extra);
                r.info.GetNumValue("number", &number);
                // extra is passed as a const char*, so its text is compared as a value, but the
                // buffer of this local is not recorded as the record's storage.
                f << r.level << r.text << r.info.filename << r.info.line << r.info.func << r.info.component
                  << r.info.timestampMS << extra.utf8_str().data() << number;
            }),
        recordCase<LogItemEvent>(
            "LogItemEvent",
            [](LogItemEvent& r) {
                wxLogRecordInfo info("file.cpp", 12, "func", "comp");
                info.timestampMS = 1234;
                info.StoreValue("key", "value");
                r = LogItemEvent(wxLOG_Error, "failed", info);
            },
            [](Fields& f, const LogItemEvent& r) {
                wxString extra;
                // As in the LogItem row, the stored extra text is read into a local, and a default
                // record leaves it empty.
                r.info.GetStrValue("key", &extra);
                f << r.level << r.text << r.info.filename << r.info.line << r.info.func << r.info.component
                  << r.info.timestampMS << extra.utf8_str().data();
            }),
        recordCase<QualifiedAddressPayload>(
            "QualifiedAddressPayload",
            [](QualifiedAddressPayload& r) {
                r.address = 1;
                r.connectionId = 2;
            },
            [](Fields& f, const QualifiedAddressPayload& r) { f << r.address << r.connectionId; }),
        recordCase<StringPayload>(
            "StringPayload", [](StringPayload& r) { r.string = "text"; },
            [](Fields& f, const StringPayload& r) { f << r.string; }),
        recordCase<AddressConnIdStringPayload>(
            "AddressConnIdStringPayload", [](AddressConnIdStringPayload& r) { r = {1, 2, "pw"}; },
            [](Fields& f, const AddressConnIdStringPayload& r) { f << r.address << r.connectionId << r.string; }),
        recordCase<HostPortPayload>(
            "HostPortPayload",
            [](HostPortPayload& r) {
                r.host = "h";
                r.port = 1;
            },
            [](Fields& f, const HostPortPayload& r) { f << r.host << r.port; }),
        recordCase<SetDeviceNicknamePayload>(
            "SetDeviceNicknamePayload",
            [](SetDeviceNicknamePayload& r) {
                r.address = 1;
                r.connectionId = 2;
                r.idVendor = 3;
                r.idProduct = 4;
                r.deviceSerial = "d";
                r.nickname = "n";
            },
            [](Fields& f, const SetDeviceNicknamePayload& r) {
                f << r.address << r.connectionId << r.idVendor << r.idProduct << r.deviceSerial << r.nickname;
            }),
        recordCase<RenameServerPayload>(
            "RenameServerPayload",
            [](RenameServerPayload& r) {
                r.serverSerial = "s";
                r.serverName = "n";
            },
            [](Fields& f, const RenameServerPayload& r) { f << r.serverSerial << r.serverName; }),
        recordCase<IgnoreDevicePayload>(
            "IgnoreDevicePayload",
            [](IgnoreDevicePayload& r) {
                r.idVendor = 1;
                r.idProduct = 2;
                r.connectionId = 3;
                r.deviceSerial = "d";
                r.qualifyBySerial = true;
            },
            [](Fields& f, const IgnoreDevicePayload& r) {
                f << r.idVendor << r.idProduct << r.connectionId << r.deviceSerial << r.qualifyBySerial;
            }),
        recordCase<ReversePayload>(
            "ReversePayload",
            [](ReversePayload& r) {
                r.serverSerial = "s";
                r.clientHost = "c";
                r.clientPort = 1;
            },
            [](Fields& f, const ReversePayload& r) { f << r.serverSerial << r.clientHost << r.clientPort; }),
        recordCase<ToggleAutoUsePayload>(
            "ToggleAutoUsePayload",
            [](ToggleAutoUsePayload& r) {
                r.serverSerial = "s";
                r.serverName = "n";
                r.serverInterfaceName = "i";
                r.idProduct = 1;
                r.idVendor = 2;
                r.address = 3;
                r.connectionId = 4;
                r.state = 5;
            },
            [](Fields& f, const ToggleAutoUsePayload& r) {
                f << r.serverSerial << r.serverName << r.serverInterfaceName << r.idProduct << r.idVendor
                  << r.address << r.connectionId << r.state;
            }),
        recordCase<ToggleLumenoPayload>(
            "ToggleLumenoPayload",
            [](ToggleLumenoPayload& r) {
                r.on = true;
                r.serverSerial = "s";
            },
            [](Fields& f, const ToggleLumenoPayload& r) { f << r.on << r.serverSerial; }),
    };
    for (const RecordCase& c : cases) {
        // SCOPED_TRACE tags any failure with the row's record name. An ASSERT that fails returns
        // only from that row's checkRecord, so the later rows still run.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(EventRecord, ByteBlocksFollowTheirLength)
{
    EncryptedRequest request;
    request.setData(someBytes, sizeof someBytes);
    // The new source lies inside the block being replaced, so setData must read bytes 1 and 2 of
    // someBytes before giving the old block up, leaving {2, 3}.
    request.setData(request.data + 1, 2);  // from its own block
    ASSERT_EQ(request.length, 2);
    EXPECT_EQ(request.data[0], 2);
    EXPECT_EQ(request.data[1], 3);

    const struct {
        const void* bytes;
        int32_t size;
    } empties[] = {{nullptr, 4}, {someBytes, 0}, {someBytes, -1}};
    for (const auto& e : empties) {
        RemoteExecResponse response;
        // Filled first, so the empty input has to release an existing block, not merely keep a
        // default.
        response.setData(someBytes, sizeof someBytes);
        response.setData(e.bytes, e.size);
        EXPECT_EQ(response.data, nullptr);
        EXPECT_EQ(response.length, 0);
        // A copy of the emptied record must also have null data and length 0.
        RemoteExecResponse copy(response);
        EXPECT_EQ(copy.data, nullptr);
        EXPECT_EQ(copy.length, 0);
    }
}

TEST(EventRecord, PayloadsCrossTranslationUnitsAndMismatchesAreRefused)
{
    wxLogNull quiet;  // the refusals log an error

    DeviceEvent device;
    device.address = 42;
    device.connectionId = 7;
    device.state = 3;
    device.nickname = "scanner";
    // device is changed after the event is built, and the payload still reads scanner, so the
    // event holds its own copy.
    std::unique_ptr<wxThreadEvent> deviceEvent(makeDeviceChangedEvent(device));
    device.nickname = "changed";

    DeviceEvent gotDevice;
    // The take succeeds because the event's payload is a DeviceEvent.
    ASSERT_TRUE(eventbus::takePayload(*deviceEvent, gotDevice));
    EXPECT_EQ(gotDevice.address, 42u);
    EXPECT_EQ(gotDevice.connectionId, 7);
    EXPECT_EQ(gotDevice.nickname, "scanner");

    StringPayload command;
    command.string = "LOG";
    std::unique_ptr<wxThreadEvent> commandEvent(makeTextCommandEvent(command));
    StringPayload gotCommand;
    ASSERT_TRUE(eventbus::takePayload(*commandEvent, gotCommand));
    EXPECT_EQ(gotCommand.string, "LOG");

    // Same layout, other class: still refused.
    ClearAutoUsePayload clear;
    clear.pattern = "keep";
    RenameServerPayload rename;
    ConnectionEvent connection;
    // A refused take returns false and leaves the target as it was, which clear.pattern shows here
    // and gotCommand.string shows below.
    EXPECT_FALSE(eventbus::takePayload(*commandEvent, clear));
    EXPECT_FALSE(eventbus::takePayload(*commandEvent, rename));
    EXPECT_FALSE(eventbus::takePayload(*deviceEvent, connection));
    // gotCommand still holds LOG from the accepted take; this refusal must not overwrite it.
    EXPECT_FALSE(eventbus::takePayload(*deviceEvent, gotCommand));
    EXPECT_EQ(clear.pattern, "keep");

    wxThreadEvent bare(wxEVT_THREAD, ID_TEXT_COMMAND);
    // The event has text but no payload, and the take is refused all the same.
    bare.SetString("text only");
    EXPECT_FALSE(eventbus::takePayload(bare, gotCommand));
    EXPECT_EQ(gotCommand.string, "LOG");
}

}  // namespace
