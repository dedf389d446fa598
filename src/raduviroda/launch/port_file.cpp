#include "launch/port_file.h"

namespace raduviroda {

int ReadPortFile(const std::string& folder, const char* fileName,
                 const PortFileMessages& messages) {
    const PortFileResult result = CheckPortFile(folder, fileName, messages);
    if (result.errorMessage != nullptr) {
        PyErr_SetString(PyExc_SystemError, result.errorMessage);
        return 0;
    }
    return result.port;
}

}  // namespace raduviroda
