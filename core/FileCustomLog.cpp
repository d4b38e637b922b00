#include "core/FileCustomLog.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/FileLogFormat.h"
#include "core/LanguageText.h"
#include "core/MessageBoxEvent.h"

#include <wx/textfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

FileCustomLog::FileCustomLog(const wxString& path) : path_(path), eol_(wxTextFile::GetEOL())
{
    open();
}

FileCustomLog::~FileCustomLog() = default;

void FileCustomLog::open()
{
    file_ = std::make_unique<wxFile>();
    // Opened here rather than by wxFile so the error number is the open's own.
    // Log lines can name devices and servers: owner-only when created.
    // A link or a file of another user at the path (planted in a shared
    // directory) is refused; O_NONBLOCK keeps a planted FIFO from blocking.
    int fd = ::open(path_.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = errno;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        ::close(fd);
        fd = -1;
        err = EPERM;
    }
    if (fd < 0) {
        wxString text = wxString::Format(lookupLanguageString("LOGFILE_OPEN_ERROR_MSG"), path_,
                                         wxString::Format("%i", err));
        eventbus::postPayload(ID_SHOW_MESSAGE, MessageBoxEvent(text, MessageBoxStyle::Error));
        return;
    }
    file_->Attach(fd);
    writeStartLine();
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
    open();
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    wxMutexLocker lock(mutex_);
    wxString line = formatFileLogLine(level, msg, wxDateTime::Now());
    if (!file_ || !file_->IsOpened()) {
        std::fprintf(stderr, "%s\n", static_cast<const char*>(line.mb_str(wxConvLibc)));
        std::fflush(stderr);
        return;
    }
    file_->Write(line + eol_, wxConvUTF8);
    file_->Flush();
}
