"""What this process holds right now, read from the operating system: resident memory, open
descriptors (handles on Windows; None where they cannot be counted) and threads; and the
memory of another process, by its id. Linux reads
/proc; Windows asks the kernel through ctypes (process memory counters, the handle count, a
Toolhelp thread snapshot)."""

import os
import sys

if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    _kernel32.OpenProcess.restype = wintypes.HANDLE
    _kernel32.OpenProcess.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
    _kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
    _kernel32.CreateToolhelp32Snapshot.argtypes = [wintypes.DWORD, wintypes.DWORD]

    class _MemoryCounters(ctypes.Structure):
        _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD),
                    ("PeakWorkingSetSize", ctypes.c_size_t), ("WorkingSetSize", ctypes.c_size_t),
                    ("QuotaPeakPagedPoolUsage", ctypes.c_size_t),
                    ("QuotaPagedPoolUsage", ctypes.c_size_t),
                    ("QuotaPeakNonPagedPoolUsage", ctypes.c_size_t),
                    ("QuotaNonPagedPoolUsage", ctypes.c_size_t),
                    ("PagefileUsage", ctypes.c_size_t), ("PeakPagefileUsage", ctypes.c_size_t)]

    class _ThreadEntry(ctypes.Structure):
        _fields_ = [("dwSize", wintypes.DWORD), ("cntUsage", wintypes.DWORD),
                    ("th32ThreadID", wintypes.DWORD), ("th32OwnerProcessID", wintypes.DWORD),
                    ("tpBasePri", wintypes.LONG), ("tpDeltaPri", wintypes.LONG),
                    ("dwFlags", wintypes.DWORD)]

    _kernel32.K32GetProcessMemoryInfo.argtypes = [wintypes.HANDLE,
                                                 ctypes.POINTER(_MemoryCounters), wintypes.DWORD]
    _kernel32.GetProcessHandleCount.argtypes = [wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD)]
    _kernel32.Thread32First.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ThreadEntry)]
    _kernel32.Thread32Next.argtypes = [wintypes.HANDLE, ctypes.POINTER(_ThreadEntry)]
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]

    def _memory_counters(pid):
        """The memory counters of process `pid` (None: this one)."""
        own = pid is None
        handle = (_kernel32.GetCurrentProcess() if own
                  else _kernel32.OpenProcess(0x1000 | 0x0010, False, pid))  # query, read
        if not handle:
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            counters = _MemoryCounters(cb=ctypes.sizeof(_MemoryCounters))
            if not _kernel32.K32GetProcessMemoryInfo(handle, ctypes.byref(counters),
                                                     counters.cb):
                raise ctypes.WinError(ctypes.get_last_error())
            return counters
        finally:
            if not own:
                _kernel32.CloseHandle(handle)

    def resident_bytes(pid=None):
        return _memory_counters(pid).WorkingSetSize

    def peak_resident_bytes(pid=None):
        """The most memory the process has held at once (its peak working set)."""
        return _memory_counters(pid).PeakWorkingSetSize

    def open_descriptors():
        """The process's handle count; None where the system does not keep one (Wine answers
        0, which no running process has)."""
        count = wintypes.DWORD()
        if not _kernel32.GetProcessHandleCount(_kernel32.GetCurrentProcess(),
                                               ctypes.byref(count)):
            raise ctypes.WinError(ctypes.get_last_error())
        return count.value or None

    def thread_count():
        snapshot = _kernel32.CreateToolhelp32Snapshot(0x4, 0)  # TH32CS_SNAPTHREAD
        if snapshot in (None, wintypes.HANDLE(-1).value):
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            entry = _ThreadEntry(dwSize=ctypes.sizeof(_ThreadEntry))
            count, more = 0, _kernel32.Thread32First(snapshot, ctypes.byref(entry))
            while more:
                count += entry.th32OwnerProcessID == os.getpid()
                more = _kernel32.Thread32Next(snapshot, ctypes.byref(entry))
            return count
        finally:
            _kernel32.CloseHandle(snapshot)

else:
    _PAGE = os.sysconf("SC_PAGE_SIZE")

    def resident_bytes(pid=None):
        with open(f"/proc/{pid or 'self'}/statm") as statm:
            return int(statm.read().split()[1]) * _PAGE

    def peak_resident_bytes(pid=None):
        """The most memory the process has held at once (its resident set's high-water
        mark)."""
        with open(f"/proc/{pid or 'self'}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no VmHWM for process {pid or 'self'}")

    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    def thread_count():
        return len(os.listdir("/proc/self/task"))
