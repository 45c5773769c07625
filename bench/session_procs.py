"""The processes of one session, as /proc shows them (Linux only): for the
benchmarks that start a solve in a session of its own and watch it and its
workers."""

import os

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def session_processes(sid):
    """(pid, parent pid, state letter, resident kB) of each process of
    session `sid`, zombies included."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(rest[3]) == sid:
            found.append((int(name), int(rest[1]), rest[0], int(rest[21]) * PAGE_KB))
    return found
