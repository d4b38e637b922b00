#pragma once

#include <wx/string.h>

#include <cstdint>

// Who asked for a device to be used, given back or sent a password: the
// instance (root, the instance's own user, its own retries and the client
// driver), one other local user, or someone who cannot be known (a control
// request on the pipes, an event from outside). It travels inside every
// request of a device and decides whose turn its hooks take. There is no
// default: a request cannot be made without one. What cannot be known is
// the least trusted, never the instance.
class Asker {
public:
    static Asker instance() { return Asker(Kind::Instance, 0); }
    static Asker user(uint32_t uid) { return Asker(Kind::User, uid); }
    static Asker unknown() { return Asker(Kind::Unknown, 0); }

    // A control request's peer: its uid when known; root and the instance's
    // own user are the instance.
    static Asker ofPeer(bool known, uint32_t uid, uint32_t instanceUid);

    // As kept beside a rule or a hub entry in the file: "" (or none) the
    // instance, "user <uid>" one user; "user" (as saved before users were
    // told apart) and anything else cannot be known.
    static Asker fromOwnerText(const wxString& text);
    wxString ownerText() const;

    // For a log line: "root", "user 1000", "an unknown user".
    wxString describe() const;

    bool isInstance() const { return kind_ == Kind::Instance; }

    bool operator==(const Asker& other) const { return kind_ == other.kind_ && uid_ == other.uid_; }
    bool operator!=(const Asker& other) const { return !(*this == other); }
    // The instance first; lanes and turns are kept in this order.
    bool operator<(const Asker& other) const
    {
        return kind_ != other.kind_ ? kind_ < other.kind_ : uid_ < other.uid_;
    }

private:
    enum class Kind : uint8_t { Instance, User, Unknown };
    Asker(Kind kind, uint32_t uid) : kind_(kind), uid_(uid) {}

    Kind kind_;
    uint32_t uid_;
};
