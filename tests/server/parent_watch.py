"""Ends a test server once the process that started it is gone.

A test that dies (a crash, a time-out's kill) cannot stop its server; left running, the server
would hold the test's output pipe open and keep ctest waiting until its time-out. A server imports
this module from its own folder and calls end_with_parent() before it serves.
"""
import os
import select
import threading

# Taken when the server starts importing its modules, before anything slow.
_PARENT = os.getppid()


def end_with_parent():
    # A descriptor of the parent process turns readable when it ends: no polling.
    parent = os.pidfd_open(_PARENT)
    if os.getppid() != _PARENT:
        os._exit(0)  # already gone (and this process handed to another parent)

    def watch():
        select.select([parent], [], [])
        os._exit(0)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()
