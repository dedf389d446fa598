// What `raduviroda doctor` and `raduviroda secret` ask of the extension (the raduviroda._native
// functions below), so that the rules of the secret file and of the port files stay in one
// place, the C++ that the peers themselves run.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

// secret_state(): a look at the secret file, never creating it: a dict with "path",
// "named_by" (None for the user's own file), "finding" (a name such as "usable", "missing",
// "open_to_others"), "problem" (the handshake's sentence, or None) and "key_bytes".
PyObject* SecretState(PyObject* module, PyObject* args, PyObject* kwargs);

// renew_secret(): writes a new key into the secret file in use and returns its path; raises
// OSError with the reason when it cannot.
PyObject* RenewSecretFile(PyObject* module, PyObject* args, PyObject* kwargs);

// port_file(which): which is "instance" (the last instance's, read by connect_local) or
// "starter" (the launcher service's). A dict with "path", "exists", "first_line" (None when it
// cannot be read), "port" (None unless valid) and "problem" (None, "unreadable", "garbled" or
// "out_of_range"). The folders are found afresh on each call.
PyObject* PortFileState(PyObject* module, PyObject* args, PyObject* kwargs);

// starter_running(): whether a process of the launcher service's executable runs.
PyObject* StarterRunning(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
