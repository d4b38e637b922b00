#include "core/FileCustomLog.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/FileLogFormat.h"
#include "core/LanguageText.h"
#include "core/MessageBoxEvent.h"
#include "core/UniqueFd.h"

#include <wx/textfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

FileCustomLog::FileCustomLog(const wxString& path) : path_(path), eol_(wxTextFile::GetEOL())
{
    open();
}

FileCustomLog::~FileCustomLog() = default;

bool FileCustomLog::open()
{
    file_ = std::make_unique<wxFile>();
    // Opened here rather than by wxFile so the error number is the open's own.
    // Log lines can name devices and servers: owner-only when created.
    // A link or a file of another user at the path (planted in a shared
    // directory) is refused; O_NONBLOCK keeps a planted FIFO from blocking.
    UniqueFd fd(::open(path_.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    wxString reason;
    struct stat st;
    if (!fd.valid())
        reason = errno == ELOOP ? wxString("it is a symbolic link") : wxString(std::strerror(errno));
    else if (fstat(fd.get(), &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "it is not a regular file";
    else if (st.st_uid != geteuid())
        reason = "it belongs to another user";
    if (!reason.empty()) {
        openFailure_ = wxString::Format(lookupLanguageString("LOGFILE_OPEN_ERROR_MSG"), path_, reason);
        return false;
    }
    openFailure_.clear();
    file_->Attach(fd.release());
    writeStartLine();
    return true;
}

void FileCustomLog::writeStartLine()
{
    wxString line = formatFileLogLine(wxLOG_Info, "Log Started", wxDateTime::Now()) + eol_;
    file_->Write(line, wxConvUTF8);
    file_->Flush();
}

void FileCustomLog::reopenLog()
{
    wxMutexLocker lock(mutex_);
    // The open file is emptied in place: the path is not looked up again,
    // so nothing planted there meanwhile is written to.
    if (file_ && file_->IsOpened() && ftruncate(file_->fd(), 0) == 0) {
        writeStartLine();
        return;
    }
    file_.reset();
    // No one may be watching standard error by now.
    if (!open())
        eventbus::postPayload(ID_SHOW_MESSAGE, MessageBoxEvent(openFailure_, MessageBoxStyle::Error));
}

void FileCustomLog::writeRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&)
{
    wxMutexLocker lock(mutex_);
    wxString line = formatFileLogLine(level, text, wxDateTime::Now());
    if (!file_ || !file_->IsOpened()) {
        std::fprintf(stderr, "%s\n", static_cast<const char*>(line.mb_str(wxConvLibc)));
        std::fflush(stderr);
        return;
    }
    file_->Write(line + eol_, wxConvUTF8);
    file_->Flush();
}
