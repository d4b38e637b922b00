#pragma once

// A server reported found as a lookup service reports it, for the tests of
// the floors that take found servers without the lookups above them.
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "link/Transport.h"

#include <wx/string.h>

#include <memory>

inline void postFoundServer(std::unique_ptr<Transport> transport, const wxString& name)
{
    LookupStateChangePayload found;
    found.transport = TakeOnce<Transport>(std::move(transport));
    found.host = name.Clone();
    eventbus::postPayload(ID_SERVER_FOUND, found);
}
