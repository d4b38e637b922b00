#pragma once

#include <wx/string.h>

#include <functional>

// Inserts a kernel module image from a file. Texts go to the user through
// `output` and to the log. True when the kernel accepted the module.
bool loadModule(const wxString& path, const std::function<void(const wxString&)>& output);

// The kernel's init_module: 0 or -1 with errno set.
using InitModuleFunction = std::function<long(const void* image, unsigned long size, const char* params)>;
// The same with the call into the kernel given, so the texts can be checked
// without inserting anything.
bool loadModule(const wxString& path, const std::function<void(const wxString&)>& output,
                const InitModuleFunction& initModule);

// The reason text for a failed init_module, by error number.
wxString initModuleReason(int err);
