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
#include <fstream>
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

// Every entry of the store, the store's path kept.
Entries allEntries(wxFileConfig& config)
{
    const wxString where = config.GetPath();
    Entries out;
    collectEntries(config, wxString(), out);
    config.SetPath(where);
    return out;
}

// The keys of the entries on lines of the file at path that hold a NUL.
std::vector<wxString> entriesOnLinesWithNul(const wxString& path)
{
    std::vector<wxString> names;
    std::ifstream in(std::string(path.fn_str()), std::ios::binary);
    std::string line;
    wxString group;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        const size_t close = line.find(']');
        if (line[start] == '[' && close != std::string::npos) {
            group = utf8text::decode(line.data() + start + 1, close - start - 1);
            continue;
        }
        const size_t equals = line.find('=');
        if (line.find('\0') == std::string::npos || equals == std::string::npos)
            continue;
        wxString name = utf8text::decode(line.data() + start, equals - start);
        name.Trim(true);
        names.push_back((group.empty() ? wxString() : "/" + group) + "/" + name);
    }
    return names;
}

thread_local ConfigStore::FailureWatch* tWatch = nullptr;
}  // namespace

ConfigStore::FailureWatch::FailureWatch() : outer_(tWatch)
{
    tWatch = this;
}

ConfigStore::FailureWatch::~FailureWatch()
{
    tWatch = outer_;
}

bool ConfigStore::refuse(const wxString& why)
{
    if (tWatch != nullptr && tWatch->reason_.empty())
        tWatch->reason_ = why;
    return false;
}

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
    dropUnreadableLocked(choice.path);
}

void ConfigStore::dropUnreadableLocked(const wxString& file)
{
    // The library keeps a line it read as its text and writes that back:
    // one holding a NUL loses its line end and glues the next line to it,
    // and every later save fails its read-back.
    std::vector<wxString> names = entriesOnLinesWithNul(writtenFile_);
    for (const auto& [name, value] : allEntries(*config_))
        if (!usableKey(name) || !usableValue(value))
            names.push_back(name);
    for (const wxString& name : names) {
        if (!config_->HasEntry(name))
            continue;
        wxLogError("The configuration entry %s in %s would not read back as written and is left out",
                   utf8text::printable(utf8text::valid(name)), file);
        config_->DeleteEntry(name, true);
    }
    config_->SetPath("/");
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
        return refuse("invalid configuration key");
    wxMutexLocker lock(mutex_);
    if (!config_)
        return refuse("no configuration file is open");
    wxString old;
    const bool had = config_->Read(key, &old);
    const bool wasDirty = dirty_;
    if (!config_->Write(key, value))
        return refuse("the store refused the entry");
    dirty_ = true;
    wxString why;
    if (!save || saveLocked(why))
        return true;
    // Kept in memory only, the change would be gone at exit.
    if (had)
        config_->Write(key, old);
    else
        config_->DeleteEntry(key, true);
    dirty_ = wasDirty;
    return refuse(why);
}

bool ConfigStore::writeString(const wxString& key, const wxString& value)
{
    if (!usableValue(value))
        return refuse("invalid configuration value");
    return writeEntry(key, value, true);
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
    if (!config_ || !usableKey(key))
        return false;
    const Entries before = allEntries(*config_);
    const bool wasDirty = dirty_;
    if (!config_->DeleteGroup(key))
        return false;
    dirty_ = true;
    wxString why;
    if (saveLocked(why))
        return true;
    const Entries after = allEntries(*config_);
    for (const auto& [name, value] : before)
        if (after.count(name) == 0)
            config_->Write(name, value);
    dirty_ = wasDirty;
    return refuse(why);
}

void ConfigStore::flush()
{
    wxMutexLocker lock(mutex_);
    wxString why;
    if (config_)
        saveLocked(why);
}

void ConfigStore::close(bool deleteAll)
{
    wxMutexLocker lock(mutex_);
    if (!config_)
        return;
    wxString why;
    saveLocked(why);
    if (deleteAll)
        config_->DeleteAll();
    config_.reset();
}

bool ConfigStore::saveLocked(wxString& why)
{
    if (!config_ || !dirty_ || writtenFile_.empty())
        return true;
    const std::string path(writtenFile_.fn_str());
    wxMemoryOutputStream text;
    if (!config_->Save(text, wxConvUTF8)) {
        why = "the settings have no text form";
        wxLogError("The configuration was not saved to %s: %s", writtenFile_, why);
        return false;
    }
    // Written whole beside the file and renamed over it; the temporary file
    // goes whatever fails.
    std::string temp = path + "XXXXXX";
    UniqueFd fd(mkostemp(&temp[0], O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        why = std::strerror(err);
        wxLogError("Error %d saving the configuration to %s, %s", err, writtenFile_, why);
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
    const wxString unread =
        written && closed == 0 ? unreadEntryLocked(writtenFile_ + temp.substr(path.size())) : wxString();
    if (!unread.empty()) {
        unlink(temp.c_str());
        why = wxString::Format("the entry %s would not read back as held", utf8text::printable(unread));
        wxLogError("The configuration was not saved to %s: %s", writtenFile_, why);
        return false;
    }
    if (!written || closed != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        why = std::strerror(err);
        wxLogError("Error %d saving the configuration to %s, %s", err, writtenFile_, why);
        return false;
    }
    dirty_ = false;
    return true;
}

wxString ConfigStore::unreadEntryLocked(const wxString& path)
{
    wxFileConfig saved(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    saved.DisableAutoSave();
    saved.SetExpandEnvVars(false);
    const Entries held = allEntries(*config_);
    const Entries read = allEntries(saved);
    for (const auto& [name, value] : read) {
        const auto it = held.find(name);
        if (it == held.end() || it->second != value)
            return name;
    }
    // Entries that came from the global file are not written to this one.
    if (!layered_)
        for (const auto& entry : held)
            if (read.count(entry.first) == 0)
                return entry.first;
    return wxString();
}
