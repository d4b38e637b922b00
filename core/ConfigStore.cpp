#include "core/ConfigStore.h"

#include "core/UniqueFd.h"
#include "core/Utf8Text.h"

#include <wx/app.h>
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

// The text with each line cut at its first NUL, where the library stops
// reading a line; the keys of the entries on such lines go to `cut`.
std::string cutAtNuls(const std::string& text, std::vector<wxString>& cut)
{
    std::string out;
    wxString group;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t nul = line.find('\0');
        const size_t first = line.find_first_not_of(" \t");
        const size_t close = line.find(']');
        const size_t equals = line.find('=');
        if (first != std::string::npos && line[first] == '[' && close != std::string::npos) {
            group = utf8text::decode(line.data() + first + 1, close - first - 1);
        } else if (nul != std::string::npos && first != std::string::npos && equals != std::string::npos) {
            wxString name = utf8text::decode(line.data() + first, equals - first);
            name.Trim(true);
            cut.push_back((group.empty() ? wxString() : "/" + group) + "/" + name);
        }
        if (nul != std::string::npos)
            line.resize(nul);
        out += line;
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

// A store of the text alone: no file behind it, nothing expanded.
std::unique_ptr<wxFileConfig> parsed(const std::string& text)
{
    wxMemoryInputStream in(text.data(), text.size());
    auto config = std::make_unique<wxFileConfig>(in);
    config->DisableAutoSave();
    // Any local user may store values; expanding them would hand back the
    // instance's environment.
    config->SetExpandEnvVars(false);
    return config;
}

// The store's text as a save writes it; false when it has none.
bool textOf(wxFileConfig& config, std::string& text)
{
    wxMemoryOutputStream out;
    const bool saved = config.Save(out, wxConvUTF8);
    text.assign(static_cast<const char*>(out.GetOutputStreamBuffer()->GetBufferStart()), out.GetLength());
    return saved;
}

// Reads the file at path through the one descriptor whose kind, owner and
// mode were checked, so that what is read is what was checked. The reason
// it cannot serve, empty when it can or when nothing is there.
wxString readChecked(const wxString& path, std::string& text)
{
    text.clear();
    UniqueFd fd(::open(path.fn_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return errno == ENOENT ? wxString() : wxString(std::strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    // Root may change any file of this user anyway.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "it belongs to another user";
    if ((st.st_mode & S_IWOTH) != 0)
        return "other users may write to it";
    if ((st.st_mode & S_IWGRP) != 0)
        return "its group may write to it";
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        if (n == 0)
            return wxString();
        text.append(buf, static_cast<size_t>(n));
    }
}

// The entries on lines cut at a NUL and those the store could not write
// back are named and left out.
void dropUnreadable(wxFileConfig& config, std::vector<wxString> names, const wxString& file)
{
    for (const auto& [name, value] : allEntries(config))
        if (!ConfigStore::usableKey(name) || !ConfigStore::usableValue(value))
            names.push_back(name);
    for (const wxString& name : names) {
        if (!config.HasEntry(name))
            continue;
        wxLogError("The configuration entry %s in %s would not read back as written and is left out",
                   name, file);
        config.DeleteEntry(name, true);
    }
    config.SetPath("/");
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
        choice.path = choice.localFile;
        choice.logFormat = "Using config at %s";
        return choice;
    }
    wxFileName beside(executablePath);
    beside.SetName("qzcl");
    beside.SetExt("ini");
    // Any node there is chosen, a dangling link too: open() judges it, and
    // another user's is refused rather than passed over.
    struct stat st;
    if (!executablePath.empty() && lstat(beside.GetFullPath().fn_str(), &st) == 0) {
        // The per-user file of the program's own name takes the writes.
        const wxString appName = wxTheApp != nullptr ? wxTheApp->GetAppName() : wxString();
        choice.localFile = wxFileConfig::GetLocalFileName(appName, wxCONFIG_USE_LOCAL_FILE);
        choice.globalFile = beside.GetFullPath();
        choice.path = choice.globalFile;
        choice.logFormat = "Found config in executable path, using %s";
        return choice;
    }
    choice.localFile = wxFileConfig::GetLocalFileName("qzcl", wxCONFIG_USE_LOCAL_FILE);
    choice.globalFile = wxFileConfig::GetGlobalFileName("qzcl");
    choice.path = choice.localFile;
    choice.logFormat = "Using config at %s";
    return choice;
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

ConfigStore::Refusal ConfigStore::open(const Choice& choice)
{
    std::string globalText;
    std::string localText;
    for (const auto& [file, text] : {std::make_pair(choice.globalFile, &globalText),
                                     std::make_pair(choice.localFile, &localText)}) {
        wxString why = ConfigFolder::foreignNodeReason(file);
        if (why.empty() && !file.empty())
            why = readChecked(file, *text);
        if (!why.empty())
            return Refusal{file, why};
    }
    // A folder that is not there yet fails each save with the reason; one
    // another user controls is refused now.
    bool missing = false;
    const wxString folderWhy = folder_.open(choice.localFile, missing);
    if (!folderWhy.empty() && !missing)
        return Refusal{choice.localFile, folderWhy};
    wxMutexLocker lock(mutex_);
    // The library keeps a line it read as its text and writes that back:
    // one holding a NUL loses its line end and glues the next line to it,
    // and every later save fails its read-back.
    std::vector<wxString> globalCut;
    std::vector<wxString> localCut;
    global_ = parsed(cutAtNuls(globalText, globalCut));
    local_ = parsed(cutAtNuls(localText, localCut));
    dropUnreadable(*global_, globalCut, choice.globalFile);
    dropUnreadable(*local_, localCut, choice.localFile);
    dirty_ = false;
    writtenFile_ = choice.localFile;
    return Refusal();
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
    return folder_.fileBytes();
}

wxFileConfig& ConfigStore::layerLocked(const wxString& key)
{
    wxString value;
    return local_->Read(key, &value) ? *local_ : *global_;
}

bool ConfigStore::apply(const ConfigEdits& edits)
{
    for (const ConfigEdits::Edit& edit : edits.edits()) {
        if (!usableKey(edit.key))
            return refuse("invalid configuration key");
        if (!usableValue(edit.value))
            return refuse("invalid configuration value");
    }
    wxMutexLocker lock(mutex_);
    if (!local_)
        return refuse("no configuration file is open");
    if (edits.empty())
        return true;
    std::string text;
    textOf(*local_, text);
    std::unique_ptr<wxFileConfig> copy = parsed(text);
    for (const ConfigEdits::Edit& edit : edits.edits()) {
        const wxString& key = edit.key;
        switch (edit.kind) {
        case ConfigEdits::Kind::Set:
            if (!copy->Write(key, edit.value))
                return refuse("the store refused the entry");
            break;
        case ConfigEdits::Kind::Remove:
            copy->DeleteEntry(key, true);
            // Left out of the per-user file alone, the entry would be read
            // from the system-wide one again at the next start.
            if (global_->HasEntry(key) && !copy->Write(key, wxString()))
                return refuse("the store refused the entry");
            break;
        case ConfigEdits::Kind::RemoveGroup:
            copy->DeleteGroup(key);
            if (global_->HasGroup(key)) {
                const wxString prefix = (key.StartsWith("/") ? key : "/" + key) + "/";
                for (const auto& [name, value] : allEntries(*global_))
                    if (name.StartsWith(prefix) && !copy->Write(name, wxString()))
                        return refuse("the store refused the entry");
            }
            break;
        }
    }
    copy->SetPath("/");
    wxString why;
    if (!edits.savedLater() && !saveLocked(*copy, why))
        return refuse(why);
    local_ = std::move(copy);
    dirty_ = edits.savedLater();
    return true;
}

bool ConfigStore::writeString(const wxString& key, const wxString& value)
{
    return apply(ConfigEdits().set(key, value));
}

bool ConfigStore::writeBool(const wxString& key, bool value)
{
    return apply(ConfigEdits().setBool(key, value));
}

bool ConfigStore::writeInt(const wxString& key, int value, bool flush)
{
    ConfigEdits edits;
    edits.setLong(key, value);
    if (!flush)
        edits.saveLater();
    return apply(edits);
}

bool ConfigStore::queryString(const wxString& key, wxString& out)
{
    wxMutexLocker lock(mutex_);
    return local_ && usableKey(key) && layerLocked(key).Read(key, &out);
}

bool ConfigStore::queryStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    wxMutexLocker lock(mutex_);
    if (!local_ || !usableKey(key)) {
        out = def;
        return false;
    }
    return layerLocked(key).Read(key, &out, def);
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
    if (!local_ || !usableKey(key)) {
        out = def;
        return false;
    }
    return layerLocked(key).Read(key, &out, def);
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
    if (local_ && usableKey(key))
        layerLocked(key).Read(key, &value, def);
    return value;
}

bool ConfigStore::deleteEntry(const wxString& key)
{
    return apply(ConfigEdits().remove(key));
}

bool ConfigStore::deleteGroup(const wxString& key)
{
    return apply(ConfigEdits().removeGroup(key));
}

void ConfigStore::flush()
{
    wxMutexLocker lock(mutex_);
    wxString why;
    if (local_ && dirty_ && saveLocked(*local_, why))
        dirty_ = false;
}

void ConfigStore::close(bool deleteAll)
{
    wxMutexLocker lock(mutex_);
    if (!local_)
        return;
    wxString why;
    if (dirty_ && saveLocked(*local_, why))
        dirty_ = false;
    why = deleteAll ? folder_.removeOwnFile() : wxString();
    if (!why.empty())
        wxLogError("The configuration file %s was not deleted: %s", writtenFile_, why);
    local_.reset();
    global_.reset();
}

bool ConfigStore::saveLocked(wxFileConfig& config, wxString& why)
{
    std::string text;
    if (!textOf(config, text)) {
        why = "the settings have no text form";
        wxLogError("The configuration was not saved to %s: %s", writtenFile_, why);
        return false;
    }
    const wxString unread = unreadEntry(config, text);
    if (!unread.empty()) {
        why = wxString::Format("the entry %s would not read back as held", utf8text::printable(unread));
        wxLogError("The configuration was not saved to %s: %s", writtenFile_, why);
        return false;
    }
    int err = 0;
    why = folder_.save(text, err);
    if (!why.empty()) {
        wxLogError("Error %d saving the configuration to %s, %s", err, writtenFile_, why);
        return false;
    }
    return true;
}

wxString ConfigStore::unreadEntry(wxFileConfig& config, const std::string& saved)
{
    const Entries held = allEntries(config);
    const Entries read = allEntries(*parsed(saved));
    for (const auto& [name, value] : read) {
        const auto it = held.find(name);
        if (it == held.end() || it->second != value)
            return name;
    }
    for (const auto& entry : held)
        if (read.count(entry.first) == 0)
            return entry.first;
    return wxString();
}
