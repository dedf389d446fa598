/*
 * Finds, reads, creates and renews a per-user secret key kept as a line of hexadecimal text.
 * SecretPath picks the file from a caller's override, then the environment variable kFileVariable,
 * then a default folder of the user. Examine reads the file through the platform's ReadFileText
 * and decodes it with KeyFromText, setting a Finding and an error sentence. LoadSecret creates a
 * file only when the default location has none; RenewSecret writes a new one over any path. Both
 * go through CreateSecretFile, which writes a temporary file and moves it into place, while
 * InspectSecret only reports what it finds.
 */
#include "secret.h"

#include "crypto.h"
#include "orvalith/OrvalithNetworkConnector.h"

#ifdef _WIN32
#include <winsock2.h>
// (winsock2.h must come before windows.h)
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace orvalith::secret {

namespace {

// A secret file is a line of hexadecimal text; anything much longer is not one.
constexpr std::size_t kMaxFileBytes = 4096;

// Strips spaces, tabs, CR and LF from both ends, so the newline NewSecretText appends, or a CRLF
// ending from an editor, does not reach FromHex; blanks inside the text are kept.
std::string Trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// Fails as NotAKey when FromHex cannot decode the text or it yields fewer than kMinimumKeyBytes
// bytes; a longer key is accepted as it is, so callers may get more than the minimum.
std::optional<std::string> KeyFromText(const std::string& text, const std::string& path,
                                       Finding* finding, std::string* error) {
    auto key = crypto::FromHex(Trimmed(text));
    if (!key || key->size() < kMinimumKeyBytes) {
        *finding = Finding::NotAKey;
        *error = "the secret file " + path + " does not hold at least " +
                 std::to_string(kMinimumKeyBytes) + " bytes as hexadecimal text";
        return std::nullopt;
    }
    *finding = Finding::Usable;
    return key;
}

// Returns an empty string on failure, and callers test only for empty, so the error must be set on
// that path; on success the text is never empty because of the newline.
std::string NewSecretText(std::string* error) {
    const auto bytes = crypto::RandomBytes(kMinimumKeyBytes);
    if (!bytes) {
        *error = "the system's random generator gave no bytes for a new secret";
        return {};
    }
    return crypto::Hex(*bytes) + "\n";
}

#ifdef _WIN32

// Two passes: the first call only measures the UTF-16 length, the second fills the buffer; empty
// input returns early because a zero length makes the call fail.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Same two-pass scheme in the other direction, from UTF-16 to UTF-8.
std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

// Asked with no buffer, GetEnvironmentVariableW returns the size including the terminator; the
// second call returns the length without it, so the resize drops the trailing null. An unset
// variable gives an empty string, which SecretPath reads as "not named".
std::string Variable(const char* name) {
    const std::wstring wideName = Wide(name);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(length);
    return Narrow(value);
}

// The shell allocates the returned string, so it is freed with CoTaskMemFree on both paths;
// KF_FLAG_CREATE makes the base folder exist, but the app's own subfolder is made later by
// CreateSecretFile.
std::string DefaultFolder(std::string* error) {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder))) {
        CoTaskMemFree(folder);
        *error = "the local application data folder of this user is unknown";
        return {};
    }
    std::wstring path(folder);
    CoTaskMemFree(folder);
    return Narrow(path + L"\\raduviroda");
}

std::string JoinFile(const std::string& folder) {
    return folder + "\\secret";
}

// The TOKEN_USER of this process (the user's SID), or an empty buffer.
std::vector<unsigned char> CurrentUser() {
    // The first GetTokenInformation call only reports the size needed; if it fails, size stays 0
    // and the empty buffer means "unknown user".
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        buffer.clear();
    }
    CloseHandle(token);
    return buffer;
}

PSID UserSid(std::vector<unsigned char>& tokenUser) {
    // The SID points into tokenUser's storage, so it is valid only while that vector lives
    // unchanged; callers keep the vector in a local for as long as they use the SID.
    return tokenUser.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// A security descriptor whose access list names the current user alone (nothing inherited).
class UserOnly {
  public:
    // The SDDL "D:P(A;OICI;FA;;;<sid>)" is a protected DACL (P blocks inherited entries) holding
    // one allow entry of full access for the user, passed on to files and subfolders (OI, CI). If
    // any step fails, descriptor_ stays null.
    UserOnly() {
        auto user = CurrentUser();
        LPWSTR sid = nullptr;
        if (UserSid(user) != nullptr && ConvertSidToStringSidW(UserSid(user), &sid)) {
            const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &descriptor_, nullptr);
        }
    }
    ~UserOnly() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;

    // Null when no descriptor was built, so CreateDirectoryW and CreateFileW then apply default
    // security; the returned pointer lives only as long as this object.
    SECURITY_ATTRIBUTES* Attributes() {
        if (descriptor_ == nullptr) return nullptr;
        attributes_ = {sizeof(attributes_), descriptor_, FALSE};
        return &attributes_;
    }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Reads a regular file of at most kMaxFileBytes; nullopt when it does not exist (Missing,
// with an empty `error`) or cannot be used.
std::optional<std::string> ReadFileText(const std::string& path, Finding* finding,
                                        std::string* error) {
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *finding = Finding::Missing;
        // Not-found codes leave Missing with an empty error, which LoadSecret takes as leave to
        // create the file; every other failure becomes NotRegular for a folder or CannotOpen.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            // A folder cannot be opened as a file: say what it is rather than "access denied".
            const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                *finding = Finding::NotRegular;
                *error = "the secret file " + path + " is not a small regular file";
                return std::nullopt;
            }
            *finding = Finding::CannotOpen;
            *error = "the secret file " + path + " cannot be opened (error " +
                     std::to_string(code) + ")";
        }
        return std::nullopt;
    }
    std::string text;
    LARGE_INTEGER size{};
    // FILE_TYPE_DISK shuts out pipes and devices. If GetFileSizeEx fails, size stays 0 and the
    // finding is NotRegular rather than TooLarge.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) ||
        size.QuadPart > static_cast<LONGLONG>(kMaxFileBytes)) {
        *finding = size.QuadPart > static_cast<LONGLONG>(kMaxFileBytes) ? Finding::TooLarge
                                                                        : Finding::NotRegular;
        *error = "the secret file " + path + " is not a small regular file";
        CloseHandle(file);
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file skips ReadFile; read stays 0, the text stays empty, and KeyFromText reports
    // NotAKey.
    const BOOL ok = text.empty() ||
                    ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    if (!ok) {
        *finding = Finding::CannotOpen;
        *error = "the secret file " + path + " cannot be read";
        return std::nullopt;
    }
    // Keeps only the bytes actually read, in case the file shrank after its size was taken.
    text.resize(read);
    return text;
}

// Gives "DOMAIN\name", or the bare name when there is no domain; if the lookup fails (including
// names over 256 characters) it falls back to the SID's string form.
std::string AccountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        std::string text = Narrow(domain);
        if (!text.empty()) text += "\\";
        text += Narrow(name);
        return text;
    }
    LPWSTR sidText = nullptr;
    if (!ConvertSidToStringSidW(sid, &sidText)) return "an unknown account";
    std::string text = Narrow(sidText);
    LocalFree(sidText);
    return text;
}

// The accounts beside this user, SYSTEM and the Administrators (who may read every file
// anyway) that the file's access list lets read it, as a list of names; empty when none.
// nullopt when the list cannot be read.
std::optional<std::string> OthersWhoMayRead(const std::string& path) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Only the DACL is asked for; `list` points inside `descriptor`, so it is used before the
    // single LocalFree at the end.
    if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string names;
    if (list == nullptr) {
        // A null DACL grants every access to everyone.
        names = "everyone (the file has no access list)";
    } else {
        auto user = CurrentUser();
        // Any one of these bits in an allow entry is taken to mean the account can read the file.
        constexpr ACCESS_MASK kReading =
            FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
        for (DWORD i = 0; i < list->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(list, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // An entry only for what is created inside does not apply to the file itself.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if ((allowed->Mask & kReading) == 0) continue;
            // An ACE stores its SID inline, starting at SidStart.
            const PSID sid = &allowed->SidStart;
            // The user, SYSTEM and the Administrators are skipped; only other accounts are listed,
            // joined by ", ".
            if ((UserSid(user) != nullptr && EqualSid(sid, UserSid(user))) ||
                IsWellKnownSid(sid, WinLocalSystemSid) ||
                IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
                continue;
            }
            if (!names.empty()) names += ", ";
            names += AccountName(sid);
        }
    }
    LocalFree(descriptor);
    return names;
}

// The folder gets the user-only DACL only if it is created now; an existing folder keeps its own.
// The temporary file gets the same DACL and is opened CREATE_NEW with no sharing, so it never
// reuses a file already there.
bool CreateSecretFile(const std::string& folder, const std::string& path, bool replace,
                      std::string* error) {
    UserOnly access;
    const std::wstring wideFolder = Wide(folder);
    if (!CreateDirectoryW(wideFolder.c_str(), access.Attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = "the folder " + folder + " for the secret cannot be created (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
    const std::string text = NewSecretText(error);
    if (text.empty()) return false;
    // Eight random bytes give a 16-digit hex suffix; if RandomBytes fails, the hex of "tmp" is
    // used, a fixed name that CREATE_NEW rejects if one is left from before.
    const auto suffix = crypto::RandomBytes(8);
    const std::string temporary = path + "." + crypto::Hex(suffix.value_or("tmp")) + ".new";
    const std::wstring wideTemporary = Wide(temporary);
    const HANDLE file = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, access.Attributes(),
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "the secret file " + path + " cannot be created (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(file);
    CloseHandle(file);
    // A first secret is moved without MOVEFILE_REPLACE_EXISTING, so that the move fails when
    // another process created the file first; then both use that one. A renewed one replaces
    // the old file in one step, keeping its own access list.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    // GetLastError is read before DeleteFileW can overwrite it. A failed non-replacing move falls
    // through and returns true with no error, so LoadSecret rereads whichever file won.
    if (!ok || !MoveFileExW(wideTemporary.c_str(), Wide(path).c_str(), flags)) {
        const DWORD code = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        if (!ok) {
            *error = "the secret file " + path + " cannot be written";
            return false;
        }
        if (replace) {
            *error = "the secret file " + path + " cannot be replaced (error " +
                     std::to_string(code) + ")";
            return false;
        }
    }
    return true;
}

#else  // POSIX

// Unset and empty both give an empty string.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Prefers the password database entry for the effective user over HOME, and accepts either only as
// an absolute path. If 16384 bytes are too few, getpwuid_r fails and HOME is used.
std::string DefaultFolder(std::string* error) {
    std::string home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        home = found->pw_dir;
    } else {
        home = Variable("HOME");
    }
    if (home.empty() || home[0] != '/') {
        *error = "the home folder of this user is unknown";
        return {};
    }
    return home + "/.config/raduviroda";
}

std::string JoinFile(const std::string& folder) {
    return folder + "/secret";
}

// Keeps the permission, setuid, setgid and sticky bits as four octal digits, for example st_mode
// 0100644 gives "0644".
std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads the secret file, refusing one that is not a small regular file of this user that only
// this user may read. nullopt with an empty `error` (and Missing) when it does not exist.
std::optional<std::string> ReadFileText(const std::string& path, Finding* finding,
                                        std::string* error) {
    // O_NONBLOCK keeps open from waiting on a FIFO and O_NOCTTY stops a terminal becoming the
    // controlling one; the checks below use fstat on this descriptor, so they describe the file
    // that is read, not whatever the path names later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *finding = Finding::Missing;
        if (errno != ENOENT) {
            *finding = Finding::CannotOpen;
            *error = "the secret file " + path + " cannot be opened: " + std::strerror(errno);
        }
        return std::nullopt;
    }
    struct stat facts {};
    std::string problem;
    // The first failing check wins, in this order: examine, type, owner, group and other bits,
    // size. Mode 0644 gives 0644 & 077 = 044, which is not zero, so OpenToOthers with "mode 0644".
    if (::fstat(fd, &facts) != 0) {
        *finding = Finding::CannotOpen;
        problem = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(facts.st_mode)) {
        *finding = Finding::NotRegular;
        problem = "is not a regular file";
    } else if (facts.st_uid != ::geteuid()) {
        *finding = Finding::OtherOwner;
        problem = "belongs to another user (uid " + std::to_string(facts.st_uid) + ")";
    } else if ((facts.st_mode & 077) != 0) {
        *finding = Finding::OpenToOthers;
        problem = "may be used by other users (mode " + Mode(facts.st_mode) +
                  "); make it readable by its owner alone: chmod 600 " + path;
    } else if (facts.st_size > static_cast<off_t>(kMaxFileBytes)) {
        *finding = Finding::TooLarge;
        problem = "is too large for a secret";
    }
    std::string text;
    if (problem.empty()) {
        text.resize(static_cast<std::size_t>(facts.st_size));
        std::size_t filled = 0;
        // Retries on EINTR and stops at end of file or on another error; the text is cut to the
        // bytes filled.
        while (filled < text.size()) {
            const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
            } else if (!(got < 0 && errno == EINTR)) {
                break;
            }
        }
        text.resize(filled);
    }
    ::close(fd);
    if (!problem.empty()) {
        *error = "the secret file " + path + " " + problem;
        return std::nullopt;
    }
    return text;
}

bool CreateSecretFile(const std::string& folder, const std::string& path, bool replace,
                      std::string* error) {
    // The parent (~/.config) may be missing on a fresh account.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "the folder " + parent + " cannot be created: " + std::strerror(errno);
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "the folder " + folder + " cannot be created: " + std::strerror(errno);
        return false;
    }
    const std::string text = NewSecretText(error);
    if (text.empty()) return false;
    // mkstemp replaces the X's in place, so `pattern` then holds the real temporary name used by
    // rename, link and unlink.
    std::string pattern = folder + "/secret.XXXXXX";
    const int fd = ::mkstemp(pattern.data());  // mode 0600, created exclusively
    if (fd < 0) {
        *error = "the secret file " + path + " cannot be created: " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
        } else if (!(put < 0 && errno == EINTR)) {
            break;
        }
    }
    // The data is synced before the file gets its final name, so a reader never finds the name
    // with content not yet on disk.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && replace) {
        // rename() swaps the file in one step: a handshake reads the old key or the new one,
        // never a part.
        if (::rename(pattern.c_str(), path.c_str()) == 0) return true;
        *error = "the secret file " + path + " cannot be replaced: " + std::strerror(errno);
        ::unlink(pattern.c_str());
        return false;
    }
    // link() never replaces: when another process created the file first, both use that one.
    if (ok && ::link(pattern.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        *error = "the secret file " + path + " cannot be created: " + std::strerror(errno);
        ::unlink(pattern.c_str());
        return false;
    }
    ::unlink(pattern.c_str());
    if (!ok) *error = "the secret file " + path + " cannot be written";
    return ok;
}

#endif

}  // namespace

// Order: the caller's override, then kFileVariable, then the default folder. Only DefaultFolder
// sets the error; an empty result means no location.
std::string SecretPath(const std::string& override, std::string* error) {
    if (!override.empty()) return override;
    const std::string named = Variable(kFileVariable);
    if (!named.empty()) return named;
    const std::string folder = DefaultFolder(error);
    return folder.empty() ? std::string() : JoinFile(folder);
}

namespace {

// Empty when the default location is used; only then may LoadSecret create a missing file. The
// text fills "(named by ...)" in messages.
std::string NamedBy(const std::string& override) {
    if (!override.empty()) return "the caller";
    return Variable(kFileVariable).empty() ? std::string() : std::string(kFileVariable);
}

std::string FolderOf(const std::string& path) {
    // Cuts at the last '/' or '\': "C:\x\secret" gives "C:\x", and a bare "secret" gives ".".
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The key in the file, with what was found; no file is created.
std::optional<std::string> Examine(const std::string& path, Finding* finding, std::string* error) {
    // A missing or unusable file yields nullopt with the finding ReadFileText set; KeyFromText
    // then judges the text of a readable one.
    if (auto text = ReadFileText(path, finding, error)) {
        return KeyFromText(*text, path, finding, error);
    }
    return std::nullopt;
}

}  // namespace

// A null error is pointed at a local, so every step may write to it. Any finding but Missing fails
// without touching the file, a named file that is missing fails too, and only a default one is
// created, without replacing, then read again so a file another process made first is used.
std::optional<std::string> LoadSecret(const std::string& override, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    error->clear();
    const std::string namedBy = NamedBy(override);
    const std::string path = SecretPath(override, error);
    if (path.empty()) return std::nullopt;
    Finding finding = Finding::Missing;
    if (auto key = Examine(path, &finding, error)) return key;
    if (finding != Finding::Missing) return std::nullopt;
    if (!namedBy.empty()) {
        *error = "the secret file " + path + " (named by " + namedBy + ") does not exist";
        return std::nullopt;
    }
    if (!CreateSecretFile(FolderOf(path), path, false, error)) return std::nullopt;
    if (auto key = Examine(path, &finding, error)) return key;
    // The reread can fail silently only if the file is Missing again, which gives an empty error;
    // this sentence fills it.
    if (error->empty()) *error = "the secret file " + path + " vanished after it was created";
    return std::nullopt;
}

// Reports without creating or changing anything; keyBytes is set only for a usable key.
Inspection InspectSecret(const std::string& override) {
    Inspection inspection;
    inspection.namedBy = NamedBy(override);
    inspection.path = SecretPath(override, &inspection.problem);
    if (inspection.path.empty()) return inspection;  // NoLocation, with the reason
    const auto key = Examine(inspection.path, &inspection.finding, &inspection.problem);
    if (key) {
        inspection.keyBytes = key->size();
#ifdef _WIN32
        // The handshake does not look at the access list (a file copied in has whatever its
        // folder passes on); a secret others may read is still one to replace.
        const auto others = OthersWhoMayRead(inspection.path);
        // nullopt (the access list cannot be read) or an empty list leaves the finding as Examine
        // set it.
        if (others && !others->empty()) {
            inspection.finding = Finding::OpenToOthers;
            inspection.problem =
                "the secret file " + inspection.path + " may be read by other accounts: " + *others;
        }
#endif
    } else if (inspection.finding == Finding::Missing && !inspection.namedBy.empty()) {
        inspection.problem = "the secret file " + inspection.path + " (named by " +
                             inspection.namedBy + ") does not exist";
    }
    return inspection;
}

// Returns the path on success and an empty string on failure, with the reason in error; the old
// file is replaced even if it was usable.
std::string RenewSecret(const std::string& override, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    error->clear();
    const std::string path = SecretPath(override, error);
    if (path.empty()) return {};
    const std::string folder = FolderOf(path);
    // Only the user's own folders are made; a file named elsewhere goes where it was named.
    if (!NamedBy(override).empty()) {
        std::error_code failed;
        // Copying into a u8string makes std::filesystem read the bytes as UTF-8 rather than as the
        // system's narrow encoding.
        const std::u8string utf8(folder.begin(), folder.end());
        if (!std::filesystem::is_directory(std::filesystem::path(utf8), failed)) {
            *error = "the folder " + folder + " of the secret file " + path + " does not exist";
            return {};
        }
    }
    if (!CreateSecretFile(folder, path, true, error)) return {};
    return path;
}

}  // namespace orvalith::secret
