#pragma once

// Who asked for a device to be used or given back, which decides whose turn
// its hooks take: root, the instance's own user and the instance itself
// (auto-use, retries) apart from every other local user, so that another
// user's requests never hold up root's hooks.
enum class HookAsker : int { Instance = 0, OtherUser = 1 };
