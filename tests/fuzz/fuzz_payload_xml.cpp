// Payload XML arrives from outside in the "EVT" control request. The first
// byte picks the payload class and the event id; the rest is the document.
#include "core/AddressConnIdStringPayload.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumenoPayload.h"

#include <wx/debug.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Outside input must never reach one of the library's assertions.
void abortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "assertion at %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

std::unique_ptr<SerializablePayload> makePayload(unsigned kind)
{
    switch (kind % 10) {
    case 0: return std::make_unique<QualifiedAddressPayload>();
    case 1: return std::make_unique<StringPayload>();
    case 2: return std::make_unique<AddressConnIdStringPayload>();
    case 3: return std::make_unique<HostPortPayload>();
    case 4: return std::make_unique<SetDeviceNicknamePayload>();
    case 5: return std::make_unique<RenameServerPayload>();
    case 6: return std::make_unique<IgnoreDevicePayload>();
    case 7: return std::make_unique<ReversePayload>();
    case 8: return std::make_unique<ToggleAutoUsePayload>();
    default: return std::make_unique<ToggleLumenoPayload>();
    }
}

// What a payload prints must read back, and printing what was read back must
// settle at once (the parser may normalise line ends once).
void checkPrintedFormReadsBack(unsigned kind, int eventId, const SerializablePayload& payload)
{
    const wxString printed = payload.serialize(eventId);
    std::unique_ptr<SerializablePayload> again = makePayload(kind);
    if (!again->deserialize(printed))
        std::abort();
    const wxString settled = again->serialize(eventId);
    std::unique_ptr<SerializablePayload> third = makePayload(kind);
    if (!third->deserialize(settled) || third->serialize(eventId) != settled)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxSetAssertHandler(abortOnAssert);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned kind = data[0];
    const int eventId = static_cast<int8_t>(data[0]);
    const wxString xml = wxString::FromUTF8(reinterpret_cast<const char*>(data + 1), size - 1);

    std::unique_ptr<SerializablePayload> payload = makePayload(kind);
    if (payload->deserialize(xml))
        checkPrintedFormReadsBack(kind, eventId, *payload);
    return 0;
}
