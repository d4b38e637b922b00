#pragma once

#include <wx/string.h>

#include <map>
#include <mutex>
#include <string>

// The passwords that last opened each client key file, for the life of the
// process and shared by every transport; wiped when the process ends.
class ClientCertPasswords {
public:
    static constexpr std::size_t kBufferSize = 64;

    static ClientCertPasswords& instance();
    ~ClientCertPasswords();

    // Copies the remembered password of the path (NUL-terminated) into the
    // buffer of kBufferSize bytes; an empty buffer when there is none.
    void recall(const wxString& path, char* buffer);
    void remember(const wxString& path, const char* password);

private:
    ClientCertPasswords() = default;
    std::mutex mutex_;
    std::map<wxString, std::string> byPath_;
};

// Overwrites memory that held a secret so that the compiler keeps the writes.
void wipeSecret(void* bytes, std::size_t length);
