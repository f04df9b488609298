#!/usr/bin/env python3
"""Checks the order of syncs, renames and removals in a trace of the service
made by strace -f -y (each descriptor with its path) of fsync, fdatasync,
rename, renameat, renameat2, unlinkat, rmdir, mkdir and mkdirat.

  syncorder.py TRACE replaced PATH    the last rename onto PATH moved a file
                                      that was synced before it, and the same
                                      thread synced PATH's folder after it
                                      (before its next rename)
  syncorder.py TRACE saved PATH       the same thread synced PATH's folder
                                      after the last rename onto PATH (the
                                      file's own sync is Qt's, on a file made
                                      without a name and linked in unseen)
  syncorder.py TRACE renamed SRC DST  the last rename of SRC to DST was
                                      followed, in the same thread and before
                                      its next rename, by a sync of the folder
                                      it left and of the folder it entered
  syncorder.py TRACE moved SRC DST    SRC was copied to DST on another volume:
                                      every file that reached DST was synced
                                      before its rename, every folder made or
                                      filled there and DST's folder after
                                      their last change, and nothing of SRC
                                      was removed before the last of those

Exits 1 with the reason on the error output when the order is wrong.
"""
import codecs
import os
import re
import sys

CALL = re.compile(r'^(\d+)\s+(?:(\w+)\((.*)|<\.\.\. (\w+) resumed>(.*))$')
TOKEN = re.compile(r'\d+<((?:[^>\\]|\\.)*)>|"((?:[^"\\]|\\.)*)"|(AT_FDCWD)|([A-Z_|]+)')


class Event:
    def __init__(self, tid, kind, paths, start, end):
        self.tid, self.kind, self.paths, self.start, self.end = tid, kind, paths, start, end

    def __repr__(self):
        return f"{self.kind}({', '.join(self.paths)}) by {self.tid} at {self.start}"


def unescape(text):
    return codecs.escape_decode(text.encode())[0].decode('utf-8', 'replace')


def arguments(text):
    """The descriptors' paths and strings of a call, in order; flags as words."""
    args = []
    for match in TOKEN.finditer(text):
        fd_path, string, cwd, word = match.groups()
        if fd_path is not None:
            args.append(unescape(fd_path).removesuffix(' (deleted)'))
        elif string is not None:
            args.append(unescape(string))
        elif cwd:
            args.append('')
        else:
            args.append(word)
    return args


def joined(folder, name):
    return name if name.startswith('/') or not folder else os.path.join(folder, name)


def event(tid, name, text, start, end):
    args = arguments(text)
    if name in ('fsync', 'fdatasync'):
        return Event(tid, 'sync', [args[0]], start, end)
    if name == 'rename':
        return Event(tid, 'rename', args[:2], start, end)
    if name in ('renameat', 'renameat2'):
        exchange = len(args) > 4 and 'RENAME_EXCHANGE' in args[4]
        return Event(tid, 'exchange' if exchange else 'rename', [joined(args[0], args[1]), joined(args[2], args[3])],
                     start, end)
    if name == 'unlinkat':
        return Event(tid, 'remove', [joined(args[0], args[1])], start, end)
    if name == 'rmdir':
        return Event(tid, 'remove', [args[0]], start, end)
    if name == 'mkdirat':
        return Event(tid, 'mkdir', [joined(args[0], args[1])], start, end)
    if name == 'mkdir':
        return Event(tid, 'mkdir', [args[0]], start, end)
    return None


def succeeded(rest):
    return re.search(r'\)\s+=\s+0\s*$', rest) is not None


def read_trace(path):
    """The successful calls in the order they began, each with the line
    numbers of its start and its end."""
    events, pending = [], {}
    with open(path, encoding='utf-8', errors='replace') as trace:
        for number, line in enumerate(trace):
            match = CALL.match(line.rstrip('\n'))
            if not match:
                continue
            tid, name, text, resumed, rest = match.groups()
            if name:
                if text.endswith('<unfinished ...>'):
                    pending[tid] = (name, text[:-len('<unfinished ...>')], number)
                    continue
                if succeeded(text):
                    found = event(tid, name, text, number, number)
                    if found:
                        events.append(found)
                continue
            if tid not in pending:
                continue
            name, text, start = pending.pop(tid)
            if succeeded(rest):
                found = event(tid, name, text + rest, start, number)
                if found:
                    events.append(found)
    events.sort(key=lambda e: e.start)
    return events


def synced_files(events):
    """For each rename, the end of the last sync of the file it moved (None
    when unsynced), following files from name to name."""
    last_sync, at_rename = {}, {}
    for e in events:
        if e.kind == 'sync':
            last_sync[e.paths[0]] = e.end
        elif e.kind == 'rename':
            at_rename[id(e)] = last_sync.get(e.paths[0])
            last_sync[e.paths[1]] = last_sync.pop(e.paths[0], None)
        elif e.kind == 'exchange':
            at_rename[id(e)] = last_sync.get(e.paths[0])
            a, b = e.paths
            last_sync[a], last_sync[b] = last_sync.get(b), last_sync.get(a)
        elif e.kind == 'remove':
            last_sync.pop(e.paths[0], None)
    return at_rename


def under(path, top):
    return path == top or path.startswith(top.rstrip('/') + '/')


def check_replaced(events, target, file_synced=True):
    renames = [e for e in events if e.kind in ('rename', 'exchange') and e.paths[1] == target]
    if not renames:
        return f"no rename onto {target}"
    rename = renames[-1]
    synced = synced_files(events).get(id(rename))
    if file_synced and (synced is None or synced >= rename.start):
        return f"{rename}: the file {rename.paths[0]} was not synced before it"
    folder = os.path.dirname(target)
    for e in events:
        if e.start <= rename.end or e.tid != rename.tid:
            continue
        if e.kind in ('rename', 'exchange'):
            break
        if e.kind == 'sync' and e.paths[0] == folder:
            return None
    return f"{rename}: the folder {folder} was not synced after it"


def check_renamed(events, source, target):
    renames = [e for e in events if e.kind == 'rename' and e.paths == [source, target]]
    if not renames:
        return f"no rename of {source} to {target}"
    rename = renames[-1]
    folders = {os.path.dirname(source), os.path.dirname(target)}
    for e in events:
        if e.start <= rename.end or e.tid != rename.tid:
            continue
        if e.kind in ('rename', 'exchange'):
            break
        if e.kind == 'sync':
            folders.discard(e.paths[0])
    if folders:
        return f"{rename}: not synced after it: {', '.join(sorted(folders))}"
    return None


def check_moved(events, source, target):
    removed = [e for e in events if e.kind == 'remove' and under(e.paths[0], source)]
    if not removed:
        return f"nothing of {source} was removed"
    first_removal = removed[0].start
    arrivals = [e for e in events if e.kind == 'rename' and under(e.paths[1], target)]
    if not arrivals:
        return f"no file reached {target} by a rename: not a copy"
    synced = synced_files(events)
    for e in arrivals:
        sync = synced.get(id(e))
        if sync is None or sync >= e.start:
            return f"{e}: the file was not synced before it"
    # Each folder's last change: a rename or a new folder in it.
    changed = {os.path.dirname(target): 0}
    for e in events:
        if (e.kind == 'rename' or e.kind == 'mkdir') and under(e.paths[-1], target) and e.start < first_removal:
            changed[os.path.dirname(e.paths[-1])] = e.end
            if e.kind == 'mkdir':
                changed.setdefault(e.paths[-1], e.end)
    for folder, last in sorted(changed.items()):
        syncs = [e.end for e in events if e.kind == 'sync' and e.paths[0] == folder and e.start > last]
        if not syncs:
            return f"the folder {folder} was not synced after its last change"
        if syncs[0] >= first_removal:
            return f"the folder {folder} was synced only after {removed[0]}"
    return None


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    events = read_trace(argv[1])
    if argv[2] == 'replaced' and len(argv) == 4:
        problem = check_replaced(events, argv[3])
    elif argv[2] == 'saved' and len(argv) == 4:
        problem = check_replaced(events, argv[3], file_synced=False)
    elif argv[2] == 'renamed' and len(argv) == 5:
        problem = check_renamed(events, argv[3], argv[4])
    elif argv[2] == 'moved' and len(argv) == 5:
        problem = check_moved(events, argv[3], argv[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if problem:
        print(problem, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
