/*
 * Reads a kernel module file whole into an anonymous mapping and hands it to init_module,
 * reporting each failure both to the caller's output and to the log. grab_file opens the file,
 * takes its size from a seek to the end, maps a zero-filled block of that size and reads until it
 * is full. loadModule then calls the given init function with empty parameters and turns its errno
 * into a reason text.
 */
#include "usbip/ModuleLoader.h"

#include "core/UniqueFd.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {
void report(const std::function<void(const wxString&)>& output, const wxString& text)
{
    output(text);
    wxLogError("%s", text);
}

wxString errnoText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

// A zero-filled block for a module image. Mapped rather than allocated, so
// a size no memory can hold (a sparse file) fails as an error, not an abort.
struct Unmap {
    size_t size = 0;
    // The length munmap needs travels with the deleter; unique_ptr never calls it for a null
    // block, so the size 0 of a failed map is never used.
    void operator()(char* block) const { munmap(block, size); }
};
using ImageBlock = std::unique_ptr<char, Unmap>;

ImageBlock allocateImage(size_t size)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return ImageBlock(nullptr, Unmap{0});
    return ImageBlock(static_cast<char*>(block), Unmap{size});
}

// Returns 0, or the error number behind the failure.
int grab_file(const char* path, const wxString& name, ImageBlock& image, size_t& imageSize,
              const std::function<void(const wxString&)>& output)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        report(output, wxString::Format("Failed to load driver %s, %d (%s)", name, err, errnoText(err)));
        return err;
    }
    off_t size = lseek(fd.get(), 0, SEEK_END);
    if (size <= 0) {
        // A size of 0 sets no errno, so it becomes EINVAL; a failed seek keeps its own error
        // number.
        int err = size < 0 ? errno : 0;
        report(output, wxString::Format("Error, zero byte %s, its probably corrupt", name));
        return err ? err : EINVAL;
    }
    // Back to the start, since the size seek left the offset at the end.
    lseek(fd.get(), 0, SEEK_SET);
    image = allocateImage(static_cast<size_t>(size));
    if (!image) {
        int err = errno;
        report(output, wxString::Format("Failed to allocate memory to load driver %s", name));
        return err ? err : ENOMEM;
    }
    imageSize = static_cast<size_t>(size);
    size_t done = 0;
    while (done < imageSize) {
        ssize_t n = read(fd.get(), image.get() + done, imageSize - done);
        // A 0 before the end means the file shrank after its size was taken; it counts as EIO.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            report(output, wxString::Format("Failed to read entire driver %s, %d (%s)", name, err, errnoText(err)));
            return err;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

wxString initModuleReason(int err)
{
    switch (err) {
    case ENOEXEC:
        return "Invalid module format";
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case EINVAL:
        return "Invalid parameters";
    default:
        return errnoText(err);
    }
}

bool loadModule(const wxString& path, const std::function<void(const wxString&)>& output)
{
    // The system call number of the architecture we are built for.
    return loadModule(path, output, [](const void* image, unsigned long size, const char* params) {
        return syscall(SYS_init_module, image, size, params);
    });
}

bool loadModule(const wxString& path, const std::function<void(const wxString&)>& output,
                const InitModuleFunction& initModule)
{
    wxCharBuffer native = path.mb_str(wxConvLibc);
    const char* file = native.data() ? native.data() : "";
    ImageBlock image(nullptr, Unmap{0});
    size_t imageSize = 0;
    // The failure itself is already reported; this adds the path and the reason text.
    if (int err = grab_file(file, path, image, imageSize, output)) {
        report(output, wxString::Format("Cannot read '%s': %s", path, errnoText(err)));
        return false;
    }
    // Cleared so that a failing call which sets no errno gives error 0 rather than a stale number.
    errno = 0;
    long result = initModule(image.get(), static_cast<unsigned long>(imageSize), "");
    if (result == 0)
        return true;
    int err = errno;
    report(output, wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably was not compiled "
                                    "with dynamic module loading functionality",
                                    path, (int)result, initModuleReason(err)));
    return false;
}
