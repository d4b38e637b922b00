/*
 * Holds one process-wide, mutex-guarded table of client key passwords by path. recall copies a
 * password out into a caller's buffer, remember stores one, and wipeSecret clears the bytes when
 * they are dropped.
 */
#include "link/ClientCertPasswords.h"

#include <cstring>

void wipeSecret(void* bytes, std::size_t length)
{
    // Writes through volatile so the compiler cannot drop them as dead stores.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (length-- > 0)
        *p++ = 0;
}

ClientCertPasswords& ClientCertPasswords::instance()
{
    static ClientCertPasswords table;
    return table;
}

ClientCertPasswords::~ClientCertPasswords()
{
    for (auto& entry : byPath_)
        wipeSecret(&entry.second[0], entry.second.size());
}

void ClientCertPasswords::recall(const wxString& path, char* buffer)
{
    // Wiped first, so a miss or an over-long entry leaves an empty string.
    wipeSecret(buffer, kBufferSize);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byPath_.find(path);
    // Needs room for the NUL: a 64-byte password is not copied.
    if (it != byPath_.end() && it->second.size() < kBufferSize)
        std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
}

void ClientCertPasswords::remember(const wxString& path, const char* password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& slot = byPath_[path];
    // The old password is cleared before it is replaced.
    wipeSecret(&slot[0], slot.size());
    // Reserved first, so the assignment writes into memory that is wiped later.
    slot.clear();
    slot.reserve(kBufferSize);
    slot.assign(password);
}
