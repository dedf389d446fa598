"""The folders in which our programs leave their port files: the machine-wide program data
folder and the user's Documents folder.

On POSIX both come from the environment, so this test run gets folders of its own (set here,
at import, before any program under test starts). Windows takes them from the shell whatever
the environment says: there the tests use the real ones, and a test that plants or removes a
port file runs only where the folders are the run's own (scripts/windows.sh gives each run a
Wine prefix of its own and says so with RADUVIRODA_TESTS_OWN_FOLDERS=1)."""

import atexit
import os
import shutil
import sys
import tempfile

if sys.platform == "win32":
    import ctypes
    import uuid
    from ctypes import wintypes

    class _Guid(ctypes.Structure):
        _fields_ = [("bytes", ctypes.c_ubyte * 16)]

    def _known_folder(folder_id):
        shell32 = ctypes.WinDLL("shell32")
        ole32 = ctypes.WinDLL("ole32")
        shell32.SHGetKnownFolderPath.argtypes = [ctypes.POINTER(_Guid), wintypes.DWORD,
                                                 wintypes.HANDLE,
                                                 ctypes.POINTER(ctypes.c_wchar_p)]
        ole32.CoTaskMemFree.argtypes = [ctypes.c_void_p]
        guid = _Guid()
        guid.bytes[:] = uuid.UUID(folder_id).bytes_le
        path = ctypes.c_wchar_p()
        result = shell32.SHGetKnownFolderPath(ctypes.byref(guid), 0, None, ctypes.byref(path))
        try:
            if result != 0:
                raise OSError(f"SHGetKnownFolderPath({folder_id}): {result & 0xFFFFFFFF:#x}")
            return path.value
        finally:
            ole32.CoTaskMemFree(path)

    PROGRAM_DATA = _known_folder("{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}")
    DOCUMENTS = _known_folder("{FDD39AD0-238F-46AF-ADB4-6C85480369C7}")
    OWN_FOLDERS = os.environ.get("RADUVIRODA_TESTS_OWN_FOLDERS") == "1"
else:
    _FOLDERS = tempfile.mkdtemp(prefix="raduviroda-tests-")
    # Each process that imports this module has folders of its own, gone when it ends.
    atexit.register(shutil.rmtree, _FOLDERS, ignore_errors=True)
    PROGRAM_DATA = os.environ["PROGRAMDATA"] = os.path.join(_FOLDERS, "programdata")
    DOCUMENTS = os.environ["XDG_DOCUMENTS_DIR"] = os.path.join(_FOLDERS, "documents")
    OWN_FOLDERS = True

NOT_OWN_FOLDERS = ("plants or removes port files in the machine's own folders; runs only where "
                   "they are the test run's own (RADUVIRODA_TESTS_OWN_FOLDERS=1)")
