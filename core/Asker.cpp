/*
 * Makes an Asker from a control request's peer or from saved owner text, and gives owner text or a
 * log phrase back.
 */
#include "core/Asker.h"

Asker Asker::ofPeer(bool known, uint32_t uid, uint32_t instanceUid)
{
    if (!known)
        return unknown();
    // Root (uid 0) and the instance's own uid are the instance; with instanceUid 1000, a known uid
    // of 1000 gives instance().
    return uid == 0 || uid == instanceUid ? instance() : user(uid);
}

Asker Asker::fromOwnerText(const wxString& text)
{
    if (text.empty())
        return instance();
    wxString rest;
    unsigned long uid = 0;
    // The number must be non-zero, fit 32 bits and print back as the same text: "user 1000" is
    // user 1000, while "user 0" and "user 007" are unknown.
    if (text.StartsWith("user ", &rest) && !rest.empty() && rest.ToULong(&uid) && uid != 0 && uid <= UINT32_MAX &&
        wxString::Format("%lu", uid) == rest)
        return user(static_cast<uint32_t>(uid));
    return unknown();
}

wxString Asker::ownerText() const
{
    switch (kind_) {
    case Kind::Instance:
        return wxString();
    case Kind::User:
        return wxString::Format("user %lu", static_cast<unsigned long>(uid_));
    case Kind::Unknown:
        break;
    }
    // Unknown saves as "user", which fromOwnerText reads back as unknown.
    return "user";
}

wxString Asker::describe() const
{
    switch (kind_) {
    case Kind::Instance:
        return "root";
    case Kind::User:
        return wxString::Format("user %lu", static_cast<unsigned long>(uid_));
    case Kind::Unknown:
        break;
    }
    return "an unknown user";
}
