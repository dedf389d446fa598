#include "common/file_io.h"

// (brings in the Windows headers in the order they need)
#include "common/utf8_path.h"

#include "common/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <random>
#include <system_error>
#include <vector>

namespace emulator {

namespace fs = std::filesystem;

namespace {

std::string TooLarge(std::uint64_t size, std::uint64_t cap) {
    return "it has " + std::to_string(size) + " bytes, more than the " + std::to_string(cap) +
           " that are read of such a file";
}

// A name nobody can guess ahead of the write: one that someone else could plant a link or a
// file under would otherwise make the write fail, or worse.
std::string UnpredictableName() {
    return ".orvalith-" + UnpredictableText() + ".tmp";
}

#ifdef _WIN32

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

#else

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a FIFO (a named pipe), not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

#endif

}  // namespace

Status ReadRegularFile(const fs::path& path, std::uint64_t cap, std::string& out) {
#ifdef _WIN32
    // The device namespace names pipes and devices only, and opening one of them may already
    // act on it (a pipe's server sees a client connect).
    if (path.native().rfind(L"\\\\.\\", 0) == 0) {
        return Status::Error("it is a device or a pipe, not a regular file");
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Status::Error("it is a folder");
    }
    Handle file;
    file.handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return Status::Error("there is no such file");
        }
        return Status::Error(SystemMessage(error));
    }
    // Devices (NUL, CON, COM1) and pipes open like files; only a file on a disk is read.
    if (::GetFileType(file.handle) != FILE_TYPE_DISK) {
        return Status::Error("it is a device or a pipe, not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.handle, &information)) {
        return Status::Error(SystemMessage(::GetLastError()));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Status::Error("it is a folder");
    }
    const std::uint64_t size =
        (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer (forever, for a FIFO nobody
    // writes to); with it, the open returns at once and the check below refuses it.
    Descriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        return Status::Error(errno == ENOENT ? "there is no such file" : ErrnoText(errno));
    }
    // Checked on the open file, not on the path: the path may be made to name another file in
    // between.
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) return Status::Error(ErrnoText(errno));
    if (!S_ISREG(status.st_mode)) return Status::Error(KindOf(status.st_mode));
    const auto size = static_cast<std::uint64_t>(status.st_size);
#endif
    if (size > cap) return Status::Error(TooLarge(size, cap));

    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // One byte more than the cap may hold: a file that grew since is noticed.
        const std::uint64_t room = cap + 1 - text.size();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
#ifdef _WIN32
        DWORD got = 0;
        if (!::ReadFile(file.handle, buffer.data(), static_cast<DWORD>(want), &got, nullptr)) {
            return Status::Error(SystemMessage(::GetLastError()));
        }
#else
        const ssize_t got = ::read(file.fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Status::Error(ErrnoText(errno));
        }
#endif
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (text.size() > cap) return Status::Error(TooLarge(text.size(), cap) + " (it grew)");
    }
    out = std::move(text);
    return Status::Ok();
}

Status WriteWholeFile(const fs::path& target, const FileWriter& write) {
    if (target.filename().empty()) return Status::Error("the path names no file");
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code code;
    if (!fs::is_directory(folder, code)) {
        return Status::Error("the folder \"" + Utf8FromPath(folder) + "\" does not exist");
    }
    if (fs::is_directory(target, code)) return Status::Error("a folder has that name");

    fs::path temporary;
    std::FILE* file = nullptr;
    std::string reason;
    // Another name is tried only when one is taken, which an unpredictable name never is
    // unless someone saw it.
    for (int attempt = 0; attempt < 8 && file == nullptr; ++attempt) {
        try {
            temporary = folder / UnpredictableName();
        } catch (const std::exception& e) {
            return Status::Error(std::string("no random source for a file name: ") + e.what());
        }
#ifdef _WIN32
        // CREATE_NEW fails when anything, a link included, has the name already.
        const HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            reason = SystemMessage(error);
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        const int fd =
            ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            reason = ErrnoText(errno);
            ::CloseHandle(handle);
            ::DeleteFileW(temporary.c_str());
            break;
        }
        file = ::_fdopen(fd, "wb");
        if (file == nullptr) {
            reason = ErrnoText(errno);
            ::_close(fd);
            ::DeleteFileW(temporary.c_str());
            break;
        }
#else
        int fd = -1;
        do {
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            reason = ErrnoText(errno);
            if (errno == EEXIST) continue;
            break;
        }
        file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            reason = ErrnoText(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            break;
        }
#endif
    }
    if (file == nullptr) return Status::Error(reason);

    bool written = false;
    try {
        written = write(file, reason);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (written && (std::fflush(file) != 0 || std::ferror(file) != 0)) {
        written = false;
        reason = ErrnoText(errno);
    }
    // On the disk before it takes the target's name: after a crash the target is the old file
    // or the new one, never an empty one.
#ifdef _WIN32
    if (written &&
        !::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))))) {
        written = false;
        reason = SystemMessage(::GetLastError());
    }
#else
    if (written && ::fsync(::fileno(file)) != 0 && errno != EINVAL) {
        written = false;
        reason = ErrnoText(errno);
    }
#endif
    if (std::fclose(file) != 0 && written) {
        written = false;
        reason = ErrnoText(errno);
    }
    if (written) {
#ifdef _WIN32
        // Replacing a file that another program has open for reading fails for a moment (a
        // client reading a port file closes it at once), so a few tries are made.
        bool renamed = false;
        for (int attempt = 0; attempt < 50 && !renamed; ++attempt) {
            if (::MoveFileExW(temporary.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                renamed = true;
                break;
            }
            const DWORD error = ::GetLastError();
            reason = SystemMessage(error);
            if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
            ::Sleep(20);
        }
        if (renamed) return Status::Ok();
#else
        if (::rename(temporary.c_str(), target.c_str()) == 0) return Status::Ok();
        reason = errno == EISDIR ? "a folder has that name" : ErrnoText(errno);
#endif
    }
    fs::remove(temporary, code);
    return Status::Error(reason);
}

Status WriteWholeFile(const fs::path& target, std::string_view content) {
    return WriteWholeFile(target, [content](std::FILE* file, std::string& reason) {
        if (!content.empty() &&
            std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
            reason = ErrnoText(errno);
            return false;
        }
        return true;
    });
}

std::string UnpredictableText() {
    std::random_device random;
    std::string text;
    for (int word = 0; word < 4; ++word) text += HexDigits(static_cast<std::uint32_t>(random()), 8);
    return text;
}

#ifdef _WIN32
std::string SystemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Utf8FromPath(std::wstring(buffer, length)) : "";
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return (text.empty() ? "error" : text) + " (" + std::to_string(code) + ")";
}
#endif

}  // namespace emulator
