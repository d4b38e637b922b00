#pragma once

#include <string>

// The system-log lines of one debug period, copied out without a shell: the
// lines from the one holding "<marker>, 1" through the next one holding
// "<marker>, 0" (a period without its end runs to the end of the log).
class DebugExtract {
public:
    // Decides line by line; no I/O.
    class PeriodFilter {
    public:
        explicit PeriodFilter(const std::string& marker);
        bool keep(const std::string& line);

    private:
        std::string on_;
        std::string off_;
        bool inside_ = false;
    };

    // Writes the period of `logPath` to `extractPath`: created with mode
    // 0600, never through a symbolic link, and an existing file is reused
    // only when it is a regular file of this user with no other link. False
    // with `error` (an errno value) otherwise.
    static bool write(const char* logPath, const char* extractPath, const std::string& marker, int& error);
};
