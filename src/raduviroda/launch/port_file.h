// Reading a port file from a module function: the check of launch/discovery.h with its failure
// raised as a Python error. Apart from discovery so that discovery builds and tests without
// Python.
#pragma once

#include "module/python_api.h"

#include "launch/discovery.h"
#include "module/errors.h"

#include <string>

namespace raduviroda {

// The port (1..65535) in the first line of folder + separator + fileName, with no error set.
// Otherwise raises the class of `kind` (a SystemError) with the matching text of `messages`
// and returns 0. The caller holds the interpreter lock.
int ReadPortFile(const std::string& folder, const char* fileName, const PortFileMessages& messages,
                 ErrorKind kind);

}  // namespace raduviroda
