#include "core/ConfigStore.h"

#include "core/UniqueFd.h"
#include "core/Utf8Text.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
// The file can hold hook commands and saved device passwords.
const int kOwnerOnlyUmask = 0077;

using Entries = std::map<wxString, wxString>;

// Every entry of the group and those below it, by full name.
void collectEntries(wxFileConfig& config, const wxString& group, Entries& out)
{
    config.SetPath(group.empty() ? wxString("/") : group);
    wxString name;
    long index = 0;
    for (bool more = config.GetFirstEntry(name, index); more; more = config.GetNextEntry(name, index))
        config.Read(name, &out[group + "/" + name]);
    std::vector<wxString> groups;
    for (bool more = config.GetFirstGroup(name, index); more; more = config.GetNextGroup(name, index))
        groups.push_back(group + "/" + name);
    for (const wxString& below : groups)
        collectEntries(config, below, out);
}
}  // namespace

ConfigStore::~ConfigStore()
{
    close(false);
}

ConfigStore::Choice ConfigStore::choose(const wxString& configPath, const wxString& executablePath)
{
    Choice choice;
    if (!configPath.empty()) {
        wxFileName name(configPath);
        name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG |
                       wxPATH_NORM_SHORTCUT);
        choice.localFile = name.GetFullPath();
        choice.style = wxCONFIG_USE_LOCAL_FILE;
        choice.path = choice.localFile;
        choice.logFormat = "Using config at %s";
        return choice;
    }
    wxFileName beside(executablePath);
    beside.SetName("qzcl");
    beside.SetExt("ini");
    if (!executablePath.empty() && beside.FileExists()) {
        choice.globalFile = beside.GetFullPath();
        choice.style = wxCONFIG_USE_LOCAL_FILE;
        choice.path = choice.globalFile;
        choice.logFormat = "Found config in executable path, using %s";
        return choice;
    }
    choice.appName = "qzcl";
    choice.style = wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE;
    choice.path = wxFileConfig::GetLocalFileName("qzcl");
    choice.logFormat = "Using config at %s";
    return choice;
}

wxString ConfigStore::unusableReason(const wxString& path)
{
    const wxCharBuffer name = path.fn_str();
    struct stat st;
    if (stat(name.data(), &st) != 0)
        return errno == ENOENT ? wxString() : wxString(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    UniqueFd fd(::open(name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::strerror(errno);
    return wxString();
}

wxString ConfigStore::uncreatableReason(const wxString& path)
{
    struct stat st;
    if (stat(path.fn_str(), &st) == 0 || errno != ENOENT)
        return wxString();
    const size_t slash = path.rfind('/');
    const wxString dir = slash == wxString::npos ? wxString(".") : slash == 0 ? wxString("/") : path.Left(slash);
    const wxCharBuffer dirName = dir.fn_str();
    if (stat(dirName.data(), &st) != 0)
        return std::strerror(errno);
    // A save writes a file beside it and renames that into place.
    if (access(dirName.data(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return wxString();
}

wxString ConfigStore::linkReason(const wxString& path)
{
    struct stat st;
    return lstat(path.fn_str(), &st) == 0 && S_ISLNK(st.st_mode) ? wxString("it is a symbolic link") : wxString();
}

void ConfigStore::open(const Choice& choice)
{
    wxMutexLocker lock(mutex_);
    config_ = std::make_unique<wxFileConfig>(choice.appName, wxEmptyString, choice.localFile, choice.globalFile,
                                             choice.style);
    config_->SetUmask(kOwnerOnlyUmask);
    // Saved by saveLocked() only: the library's own save leaves its
    // temporary file behind when the rename fails.
    config_->DisableAutoSave();
    dirty_ = false;
    layered_ = !choice.globalFile.empty() || (choice.style & wxCONFIG_USE_GLOBAL_FILE) != 0;
    // Any local user may store values; expanding them would hand back the
    // instance's environment.
    config_->SetExpandEnvVars(false);
    // The library writes to the local file: the given one, else the
    // per-user file of the application name.
    if (!choice.localFile.empty())
        writtenFile_ = choice.localFile;
    else
        writtenFile_ = wxFileConfig::GetLocalFileName(config_->GetAppName(), choice.style);
}

bool ConfigStore::usableKey(const wxString& key)
{
    // The library cuts a name at a NUL when it writes the file and compares
    // names up to one, and a line end would start a new line in the file.
    if (utf8text::printable(key) != key)
        return false;
    // It drops blanks after an entry name when it reads the file, which
    // would give another key, and refuses a name starting with '!'.
    const wxString name = key.AfterLast('/');
    return !name.EndsWith(" ") && !name.StartsWith("!");
}

bool ConfigStore::usableValue(const wxString& value)
{
    // The library writes a line only up to a NUL, losing its line end: the
    // next line would be read as part of this value. A text without a
    // UTF-8 form would make every later save fail.
    return utf8text::isValid(value) && value.find(wxUniChar(0)) == wxString::npos;
}

size_t ConfigStore::fileBytes() const
{
    struct stat st;
    if (writtenFile_.empty() || stat(writtenFile_.fn_str(), &st) != 0)
        return 0;
    return static_cast<size_t>(st.st_size);
}

template <class Value>
bool ConfigStore::writeEntry(const wxString& key, const Value& value, bool save)
{
    if (!usableKey(key))
        return false;
    wxMutexLocker lock(mutex_);
    if (!config_ || !config_->Write(key, value))
        return false;
    dirty_ = true;
    if (save)
        saveLocked();
    return true;
}

bool ConfigStore::writeString(const wxString& key, const wxString& value)
{
    return usableValue(value) && writeEntry(key, value, true);
}

bool ConfigStore::writeBool(const wxString& key, bool value)
{
    return writeEntry(key, value, true);
}

bool ConfigStore::writeInt(const wxString& key, int value, bool flush)
{
    return writeEntry(key, static_cast<long>(value), flush);
}

bool ConfigStore::queryString(const wxString& key, wxString& out)
{
    wxMutexLocker lock(mutex_);
    return config_ && usableKey(key) && config_->Read(key, &out);
}

bool ConfigStore::queryStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    wxMutexLocker lock(mutex_);
    if (!config_ || !usableKey(key)) {
        out = def;
        return false;
    }
    return config_->Read(key, &out, def);
}

bool ConfigStore::queryStringRaw(const wxString& key, wxString& out)
{
    return queryString(key, out);
}

wxString ConfigStore::readString(const wxString& key, const wxString& def)
{
    wxString value;
    queryStringDefault(key, value, def);
    return value;
}

bool ConfigStore::queryLong(const wxString& key, long& out, long def)
{
    wxMutexLocker lock(mutex_);
    if (!config_ || !usableKey(key)) {
        out = def;
        return false;
    }
    return config_->Read(key, &out, def);
}

long ConfigStore::readLong(const wxString& key, long def)
{
    long value = def;
    queryLong(key, value, def);
    return value;
}

int ConfigStore::readInt(const wxString& key, int def)
{
    return static_cast<int>(readLong(key, def));
}

bool ConfigStore::readBool(const wxString& key, bool def)
{
    wxMutexLocker lock(mutex_);
    bool value = def;
    if (config_ && usableKey(key))
        config_->Read(key, &value, def);
    return value;
}

bool ConfigStore::deleteEntry(const wxString& key)
{
    wxMutexLocker lock(mutex_);
    if (!config_ || !usableKey(key) || !config_->DeleteEntry(key, true))
        return false;
    dirty_ = true;
    return true;
}

bool ConfigStore::deleteGroup(const wxString& key)
{
    wxMutexLocker lock(mutex_);
    if (!config_ || !usableKey(key) || !config_->DeleteGroup(key))
        return false;
    dirty_ = true;
    saveLocked();
    return true;
}

void ConfigStore::flush()
{
    wxMutexLocker lock(mutex_);
    if (config_)
        saveLocked();
}

void ConfigStore::close(bool deleteAll)
{
    wxMutexLocker lock(mutex_);
    if (!config_)
        return;
    saveLocked();
    if (deleteAll)
        config_->DeleteAll();
    config_.reset();
}

bool ConfigStore::saveLocked()
{
    if (!config_ || !dirty_ || writtenFile_.empty())
        return true;
    const std::string path(writtenFile_.fn_str());
    wxMemoryOutputStream text;
    if (!config_->Save(text, wxConvUTF8))
        return false;
    // Written whole beside the file and renamed over it; the temporary file
    // goes whatever fails.
    std::string temp = path + "XXXXXX";
    UniqueFd fd(mkostemp(&temp[0], O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        wxLogError("Error %d saving the configuration to %s, %s", err, writtenFile_, std::strerror(err));
        return false;
    }
    struct stat st;
    const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~kOwnerOnlyUmask);
    const auto* data = static_cast<const char*>(text.GetOutputStreamBuffer()->GetBufferStart());
    size_t left = text.GetLength();
    bool written = fchmod(fd.get(), mode) == 0;
    while (written && left > 0) {
        const ssize_t n = write(fd.get(), data, left);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    const int closed = ::close(fd.release());
    if (written && closed == 0 && !readsBackLocked(writtenFile_ + temp.substr(path.size()))) {
        unlink(temp.c_str());
        wxLogError("The configuration was not saved to %s: the file would not read back as the settings held",
                   writtenFile_);
        return false;
    }
    if (!written || closed != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        wxLogError("Error %d saving the configuration to %s, %s", err, writtenFile_, std::strerror(err));
        return false;
    }
    dirty_ = false;
    return true;
}

bool ConfigStore::readsBackLocked(const wxString& path)
{
    wxFileConfig saved(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    saved.DisableAutoSave();
    saved.SetExpandEnvVars(false);
    Entries held;
    Entries read;
    const wxString where = config_->GetPath();
    collectEntries(*config_, wxString(), held);
    config_->SetPath(where);
    collectEntries(saved, wxString(), read);
    if (!layered_)
        return read == held;
    // Entries that came from the global file are not written to this one.
    for (const auto& [name, value] : read) {
        const auto it = held.find(name);
        if (it == held.end() || it->second != value)
            return false;
    }
    return true;
}
