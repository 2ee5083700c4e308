"""Ctrl-C during a call into the library.

Python runs its SIGINT handler, which raises KeyboardInterrupt, only once
the main thread is back in the interpreter: during a long call into the
library that is when the call ends, by its time limit at the latest. Python's
own C-level handler does write the signal's number to the wakeup fd
(signal.set_wakeup_fd) at once, from wherever the main thread is; a watcher
thread reads it there and cancels the operation the main thread is running,
again every few milliseconds until that call returns (a cancel that reaches
the library before the operation has started is cleared as it starts). The
call then fails as cancelled, and Python raises KeyboardInterrupt as it
returns.

Only a SIGINT that Python's default handler would turn into KeyboardInterrupt
cancels anything; a program with a handler of its own keeps its own meaning.
A wakeup fd the program had set before is still written, as the watcher
forwards every byte to it. One set after the package's (asyncio sets its
own) takes the signal's bytes away from the watcher: Ctrl-C then waits for
the call again, as before.
"""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
import weakref
from typing import Any, Dict

# The databases open in this process, whose calls the watcher may cancel.
_open: "weakref.WeakSet[Any]" = weakref.WeakSet()
_install_lock = threading.Lock()
_installed = False

# How often a cancel is sent again while the call runs, and for how long at
# most (the library's longest time limit, and a margin).
_REPEAT_SECONDS = 0.005
_GIVE_UP_SECONDS = 35.0


def track(db: Any) -> None:
    """Watches db's calls from now on; installs the watcher from the main thread."""
    _open.add(db)
    if not _installed:
        _install()


def _install() -> None:
    global _installed
    if threading.current_thread() is not threading.main_thread():
        return  # set_wakeup_fd works only there: a later open from it installs
    with _install_lock:
        if _installed:
            return
        ours, theirs = socket.socketpair()
        ours.setblocking(False)
        try:
            previous = signal.set_wakeup_fd(ours.fileno(), warn_on_full_buffer=False)
        except (ValueError, OSError):
            ours.close()
            theirs.close()
            return
        t = threading.Thread(target=_watch, args=(theirs, ours, previous),
                             name="sqlr-interrupts", daemon=True)
        t.start()
        _installed = True


def _watch(sock: socket.socket, keep_alive: socket.socket, previous: int) -> None:
    del keep_alive  # the written end lives as long as this thread
    while True:
        try:
            data = sock.recv(512)
        except OSError:
            return
        if not data:
            return
        if previous != -1:
            try:
                os.write(previous, data)
            except OSError:
                pass
        if signal.SIGINT in data and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            _cancel_main_thread_calls()


def _cancel_main_thread_calls() -> None:
    main = threading.main_thread().ident
    # Each database's call running now on the main thread, by its number:
    # a later call on the same database is not this one, and is left alone.
    calls: Dict[Any, int] = {}
    for db in list(_open):
        number = db._call_on(main)
        if number is not None:
            calls[db] = number
    give_up = time.monotonic() + _GIVE_UP_SECONDS
    while calls and time.monotonic() < give_up:
        for db in list(calls):
            if not db._cancel_call(calls[db]):
                del calls[db]
        time.sleep(_REPEAT_SECONDS)
