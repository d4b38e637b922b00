// Control requests arrive from any local user over the FIFOs and the socket.
#include "core/HubText.h"
#include "core/Utf8Text.h"
#include "ipc/ControlRequest.h"

#include <wx/debug.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Installed as the wx assertion handler, so a library assertion that fuzzed input reaches prints
// where it fired and then aborts. The fuzzer then records it as a crash instead of the run going
// on.
void abortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "assertion at %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // This must be in place before any input is processed, or an assertion hit by the first inputs
    // would not stop the run.
    wxSetAssertHandler(abortOnAssert);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string part;
    // A socket request taken from the input can never be longer than the bytes it was taken from.
    if (takeSocketRequest(bytes, part) && part.size() > bytes.size())
        std::abort();
    // A FIFO line, when one is taken, must be non-empty and keep its terminating newline.
    if (takeFifoLine(bytes, part) && (part.empty() || part.back() != '\n'))
        std::abort();

    const wxString text = decodeRequestBytes(bytes);
    if (!bytes.empty() && text.empty())
        std::abort();  // no request may vanish in decoding
    if (!utf8text::isValid(text))
        std::abort();  // a text without a UTF-8 form would stop the configuration from being saved
    const ControlRequest r = parseControlRequest(text);
    // Parsing yields at most three arguments, and trimming never makes the request longer than its
    // decoded text.
    if (r.args.size() > 3 || r.trimmed.length() > text.length())
        std::abort();
    // The loop visits all three argument slots, whatever the size of r.args is. Results are thrown
    // away: only crashes and assertions count.
    for (size_t i = 0; i < 3; ++i) {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString host;
        parseNumericAddress(r.arg(i), address, connectionId);
        splitHostAddress(r.arg(i), host, address);
        parseHostPort(r.arg(i));
        HostPort hub;
        readHubListEntry(r.arg(i), hub);
        checkHubText(r.arg(i));
        isLumenoId(r.arg(i));
        leadingNumber(r.arg(i));
    }
    // The text after the first comma, the password check and reply framing are exercised once per
    // input.
    splitFields(r.afterFirstComma);
    carriesPassword(r);
    frameFifoReply(text);
    return 0;
}
