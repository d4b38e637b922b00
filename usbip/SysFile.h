#pragma once

#include <string>

// Writes the text to an existing sysfs file in one write, without a line end
// of its own. False with the error number when it could not be opened or
// nothing was written.
bool writeSysFile(const std::string& path, const std::string& text, int& err);
