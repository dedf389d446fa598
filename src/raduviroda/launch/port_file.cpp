/*
 * Turns a failed port-file check into a Python error of the caller's chosen kind and returns port
 * 0.
 */
#include "launch/port_file.h"

namespace raduviroda {

int ReadPortFile(const std::string& folder, const char* fileName, const PortFileMessages& messages,
                 ErrorKind kind) {
    const PortFileResult result = CheckPortFile(folder, fileName, messages);
    if (result.errorMessage != nullptr) {
        SetError(kind, result.errorMessage);
        // Zero lies outside the valid range 1..65535, so it cannot be mistaken for a real port.
        return 0;
    }
    return result.port;
}

}  // namespace raduviroda
