#include "common/port_file.h"

#include "common/file_io.h"
#include "common/utf8_path.h"

#include <string>
#include <system_error>

namespace emulator {

namespace fs = std::filesystem;

Status WritePortFile(const fs::path& folder, std::string_view name, int port) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return Status::Error("cannot create " + Utf8FromPath(folder) + ": " + error.message());
    }
    // The shared data folder may be writable by every user of the machine: an open of the port
    // file by its name would follow a link planted there and overwrite whatever it names.
    const fs::path path = folder / PathFromUtf8(name);
    if (Status s = WriteWholeFile(path, std::to_string(port) + "\n"); !s) {
        return Status::Error("cannot write " + Utf8FromPath(path) + ": " + s.message());
    }
    return Status::Ok();
}

}  // namespace emulator
