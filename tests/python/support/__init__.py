"""What the tests share: the scripted application peer, the hostile program, the emulator's
and the page's clients, fresh interpreters and the command line, what a process holds, the
machines' folders and bounded waits. Tests import them as ``support.<module>``; a fresh
interpreter that needs them gets this package's parent folder on its path (support.children).
"""
