#include "core/JoinableThread.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <exception>
#include <system_error>

class JoinableThread::Thread : public wxThread {
public:
    explicit Thread(std::unique_ptr<Body> body) : wxThread(wxTHREAD_JOINABLE), body_(std::move(body)) {}

protected:
    ExitCode Entry() override
    {
        body_->run();
        return nullptr;
    }

private:
    std::unique_ptr<Body> body_;
};

JoinableThread::JoinableThread() noexcept = default;

JoinableThread::JoinableThread(JoinableThread&& other) noexcept = default;

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept
{
    if (joinable())
        std::terminate();
    thread_ = std::move(other.thread_);
    return *this;
}

JoinableThread::~JoinableThread()
{
    if (joinable())
        std::terminate();
}

JoinableThread::JoinableThread(Start, std::unique_ptr<Body> body)
{
    auto thread = std::make_unique<Thread>(std::move(body));
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread could be started");
    thread_ = std::move(thread);
}

void JoinableThread::makeLibraryLocks()
{
    // The lock of the library's list of per-thread log states is made when a
    // thread other than the main one first asks whether it may log. Made by a
    // thread joined before any other starts, it is ordered before them all.
    JoinableThread first([] { (void)wxLog::IsLevelEnabled(wxLOG_Error, wxString()); });
    first.join();
}

bool JoinableThread::joinable() const noexcept
{
    return thread_ != nullptr;
}

void JoinableThread::join()
{
    if (!thread_)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to join");
    // The library would refuse the wait and the reset below would free the
    // object the calling thread runs in.
    if (wxThread::This() == thread_.get())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "a thread cannot join itself");
    thread_->Wait(wxTHREAD_WAIT_BLOCK);
    thread_.reset();
}
