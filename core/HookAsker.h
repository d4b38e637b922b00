#pragma once

// Who asked for a device to be used or given back. It travels with the
// request to the server and comes back with the answer, and decides whose
// turn the hooks of the request and of its answer take: root, the instance's
// own user and the instance itself (auto-use of its own rules, retries)
// apart from every other local user, so that another user's requests never
// replace, join or hold up root's.
enum class HookAsker : int { Instance = 0, OtherUser = 1 };

// The asker an event's int names; anything but OtherUser's value is the instance.
inline HookAsker hookAskerOf(long value)
{
    return value == static_cast<long>(HookAsker::OtherUser) ? HookAsker::OtherUser : HookAsker::Instance;
}
