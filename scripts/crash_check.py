#!/usr/bin/env python3
"""Crash states of the programs' own file operations, and the files' rules in each.

usage: scripts/crash_check.py [--build DIR] [--keep DIR] [-v]

Runs four real runs on a small board in a scratch folder, each under strace: KVMAINT making a new log and adding an
icon, a returning caller's visit with nothing missing, a new caller's Auto-Install visit, and KVMAINT again. From
each run's calls on the board's own files (creates, writes, renames, links, removals, fsync and fdatasync) it builds
the states that a power cut can leave on ext4 with data=ordered and delayed allocation, as modelled here:

- metadata operations (a create, a rename, a link, a removal) reach the disk in the order they were made, and a
  cut keeps any prefix of those after the last flush;
- data written since a file's last flush may be lost from any 4 KiB block boundary or write boundary on, and what
  is cut inside a block may leave the rest of that block as NUL bytes (the size reached the disk, the data not);
- a flush (fsync, fdatasync, and a folder's fsync for its names) makes everything before it durable: the file's
  data, and every metadata operation (ext4's journal commits them all at once).

In every distinct state it checks: KAVEN.DAT, KAVEN.VER and each record file are wholly one version the programs
wrote (or the one before); KAVEN.LOG, when it holds anything, begins with its header; a caller stamped by the run
has the run's lines in the log before the stamp. Then it runs KVMAINT on the state and checks that the run
succeeds, that every line it adds to the log is whole, and that no temporary file is left. Prints the counts and
every broken rule; exit status 1 when a rule is broken, 2 when the check cannot run (strace missing, ...).
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = 4096
SEPARATOR = b"-" * 77
CALLER = "Jane Caller"
ICONS = {"ALPHA.ICN": 1800, "BRAVO.ICN": 2500, "CHARLIE.ICN": 900}
LOG_LINE = re.compile(rb"^ \+ \d\d-\d\d-\d{4}, \d\d:\d\d:\d\d .*$")
TRACED = ("openat,open,creat,write,pwrite64,close,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
          "fsync,fdatasync,ftruncate,dup,dup2,dup3,fcntl")


def fail(message):
    print("crash_check: " + message, file=sys.stderr)
    sys.exit(2)


def decode(text):
    """A string as strace -xx writes it: every byte as \\xHH."""
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


class Board:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(os.path.join(directory, "ICONS"))
        for name, size in ICONS.items():
            self.write("ICONS/" + name, bytes((i * 7 + len(name)) & 0xFF for i in range(size)))
        self.write("KAVEN.CFG", b"DOOR.SYS\r\nCrash Board\r\nSam\r\nSysop\r\nICONS/\r\n*.ICN\r\nzip -j -q\r\nICONS.ZIP\r\n")
        self.drop_file(CALLER)
        self.write("KAVEN.DAT", b" 20261201\r\nALPHA.ICN\r\nBRAVO.ICN\r\n")
        # Earlier callers, so that the record file is more than a block.
        self.write("KAVEN001.USR", b"".join(b" 20261110\r\nCaller %d\r\n" % n for n in range(200)))

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def drop_file(self, caller):
        lines = ["COM1:", "38400", "8", "1", "38400", "Y", "Y", "Y", "Y", caller] + ["0"] * 8 + ["60", "0"]
        self.write("DOOR.SYS", "".join(line + "\r\n" for line in lines).encode())

    def files(self):
        """The board's own files (its top level), by name."""
        found = {}
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found[name] = f.read()
        return found


class Trace:
    """The operations of one traced run on the board's top-level files, in order."""

    def __init__(self, board_dir, path, before):
        self.ops = []
        self.names = {}  # name -> inode
        self.inodes = {}  # inode -> bytearray (the contents as the run left them, for write offsets)
        self.versions = {}  # name -> set of contents the name held whole (renamed into place, or before the run)
        self.next_inode = 0
        for name, data in before.items():
            self.names[name] = self.new_inode(data)
            self.versions.setdefault(name, set()).add(data)
        self.start = dict(self.names)
        self.start_data = {ino: bytes(data) for ino, data in self.inodes.items()}
        self.board = os.path.realpath(board_dir)
        self.parse(path)

    def new_inode(self, data=b""):
        self.next_inode += 1
        self.inodes[self.next_inode] = bytearray(data)
        return self.next_inode

    def name_of(self, raw):
        """The board file a path names (every run works in the board's folder), or None."""
        path = os.path.normpath(os.path.join(self.board, decode(raw).decode("latin-1")))
        directory, name = os.path.split(path)
        return name if directory == self.board else None

    def parse(self, path):
        fds = {}  # (pid, fd) -> [inode, append, position]; "dir" for the board's folder
        call = re.compile(r"^(\d+)\s+(\w+)\((.*)\) += (-?\d+|\?)")
        with open(path, encoding="latin-1") as f:
            for line in f:
                m = call.match(line)
                if not m:
                    continue
                pid, name, args, result = int(m.group(1)), m.group(2), m.group(3), m.group(4)
                if result == "?" or int(result) < 0:
                    continue
                result = int(result)
                strings = re.findall(r'"((?:\\x[0-9a-f]{2})*)"', args)
                first_int = re.match(r"\s*(-?\d+|AT_FDCWD)", args)
                fd = int(first_int.group(1)) if first_int and first_int.group(1) != "AT_FDCWD" else None
                if name in ("openat", "open", "creat"):
                    board_name = self.name_of(strings[0]) if strings else None
                    if board_name is None:
                        continue
                    flags = args if name != "creat" else "O_CREAT|O_TRUNC"  # the path itself is all \xHH
                    if "O_DIRECTORY" in args:
                        fds[(pid, result)] = ["dir", False, 0]
                        continue
                    if board_name not in self.names:
                        if "O_CREAT" not in flags:
                            continue
                        ino = self.new_inode()
                        self.names[board_name] = ino
                        self.ops.append(("create", board_name, ino))
                        # Made empty to be locked (KAVEN.VER, a record file): empty is as good as absent.
                        self.versions.setdefault(board_name, set()).add(b"")
                    ino = self.names[board_name]
                    if "O_TRUNC" in flags and self.inodes[ino]:
                        fail("O_TRUNC of " + board_name + " is not modelled")
                    fds[(pid, result)] = [ino, "O_APPEND" in flags, 0]
                elif name in ("write", "pwrite64") and (pid, fd) in fds and fds[(pid, fd)][0] != "dir":
                    entry = fds[(pid, fd)]
                    data = decode(strings[0])[:result] if strings else b""
                    ino = entry[0]
                    if name == "pwrite64":
                        offset = int(args.rsplit(",", 1)[1])
                    else:
                        offset = len(self.inodes[ino]) if entry[1] else entry[2]
                        entry[2] = offset + len(data)
                    content = self.inodes[ino]
                    content[offset:offset + len(data)] = data
                    self.ops.append(("write", ino, offset, data))
                elif name in ("fsync", "fdatasync") and (pid, fd) in fds:
                    entry = fds[(pid, fd)]
                    self.ops.append(("dirsync",) if entry[0] == "dir" else ("sync", entry[0]))
                elif name == "close":
                    fds.pop((pid, fd), None)
                elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args):
                    if (pid, fd) in fds:
                        fds[(pid, result)] = fds[(pid, fd)]
                elif name in ("rename", "renameat", "renameat2", "link", "linkat"):
                    if len(strings) < 2:
                        continue
                    source, target = self.name_of(strings[0]), self.name_of(strings[1])
                    if source is None or target is None or source not in self.names:
                        continue
                    ino = self.names[source]
                    self.names[target] = ino
                    self.versions.setdefault(target, set()).add(bytes(self.inodes[ino]))
                    if name.startswith("rename"):
                        del self.names[source]
                    self.ops.append(("rename" if name.startswith("rename") else "link", source, target))
                elif name in ("unlink", "unlinkat"):
                    board_name = self.name_of(strings[0]) if strings else None
                    if board_name in self.names:
                        del self.names[board_name]
                        self.ops.append(("unlink", board_name))


def data_cuts(writes, durable):
    """Where the pending writes of one file may be cut: (content, size) choices, given its durable contents."""
    full = bytearray(durable)
    for offset, data in writes:
        full[offset:offset + len(data)] = data
    start = len(durable)
    cuts = {start, len(full)}
    for offset, data in writes:
        cuts.add(min(len(full), offset + len(data)))
    cuts.update(b for b in range((start // BLOCK + 1) * BLOCK, len(full), BLOCK))
    choices = set()
    for cut in cuts:
        kept = bytes(full[:cut])
        choices.add(kept)
        if cut % BLOCK and cut < len(full):
            choices.add(kept + b"\0" * (min(len(full), (cut // BLOCK + 1) * BLOCK) - cut))
        elif cut % BLOCK and cut == len(full):
            choices.add(kept + b"\0" * ((cut // BLOCK + 1) * BLOCK - cut))
    return choices


def crash_states(trace):
    """Every state a cut after each operation can leave, as {name: contents}."""
    ops = trace.ops
    for cut in range(len(ops) + 1):
        done = ops[:cut]
        # The last flush before the cut: every metadata operation before it is durable.
        last_flush = max([i for i, op in enumerate(done) if op[0] in ("sync", "dirsync")], default=-1)
        metadata = [i for i, op in enumerate(done) if op[0] in ("create", "rename", "link", "unlink")]
        durable_meta = [i for i in metadata if i < last_flush]
        optional_meta = [i for i in metadata if i > last_flush]
        for kept in range(len(optional_meta) + 1):
            applied = set(durable_meta) | set(optional_meta[:kept])
            names = dict(trace.start)
            for i in sorted(applied):
                op = done[i]
                if op[0] == "create":
                    names[op[1]] = op[2]
                elif op[0] in ("rename", "link"):
                    names[op[2]] = names[op[1]]
                    if op[0] == "rename":
                        del names[op[1]]
                elif op[0] == "unlink":
                    names.pop(op[1], None)
            # Each file's data: durable up to its last flush, then any cut of what follows.
            per_inode = {}
            for ino in set(names.values()):
                data = bytearray(trace.start_data.get(ino, b""))
                last_sync = max([i for i, op in enumerate(done) if op[0] == "sync" and op[1] == ino], default=-1)
                pending = []
                for i, op in enumerate(done):
                    if op[0] == "write" and op[1] == ino:
                        if i < last_sync:
                            data[op[2]:op[2] + len(op[3])] = op[3]
                        else:
                            pending.append((op[2], op[3]))
                per_inode[ino] = data_cuts(pending, bytes(data)) if pending else {bytes(data)}
            states = [{}]
            for name, ino in sorted(names.items()):
                states = [dict(s, **{name: choice}) for s in states for choice in per_inode[ino]]
            yield from states


def has_header(log):
    return log.startswith(SEPARATOR + b"\r\n KAVEN v2.00\r\n")


def check_state(state, trace, run):
    """The broken rules of one state (a list of texts)."""
    broken = []
    for name in ("KAVEN.DAT", "KAVEN.VER") + tuple("KAVEN00%d.USR" % n for n in range(1, 6)):
        if name in state and state[name] not in trace.versions.get(name, set()):
            broken.append(name + " is neither wholly old nor wholly new")
    log = state.get("KAVEN.LOG")
    if log and not has_header(log):
        broken.append("KAVEN.LOG has lines but no header")
    if run.get("stamp") and run["stamp"] in state.get("KAVEN001.USR", b""):
        if run["entered"] not in (log or b""):
            broken.append("the caller is stamped but the visit's lines are not in KAVEN.LOG")
    return broken


def recover(state, board, scratch, kvmaint):
    """Runs KVMAINT on the state; the broken rules of what it leaves."""
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    shutil.copytree(os.path.join(board.dir, "ICONS"), os.path.join(scratch, "ICONS"))
    for name, data in state.items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)
    ran = subprocess.run([kvmaint], cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    broken = []
    if ran.returncode != 0 and "KAVEN.DAT" in state:
        broken.append("KVMAINT fails on it: " + ran.stderr.decode(errors="replace").strip()[:200])
    before = state.get("KAVEN.LOG", b"")
    with open(os.path.join(scratch, "KAVEN.LOG"), "rb") as f:
        after = f.read()
    added = after[len(before):] if after.startswith(before) else None
    if added is None:
        broken.append("KVMAINT changed what KAVEN.LOG held")
    else:
        if not has_header(after):
            broken.append("KAVEN.LOG has no header after KVMAINT")
        lines = added.split(b"\r\n")
        if lines and lines[-1] == b"":
            lines.pop()
        if before == b"":
            lines = lines[5:]  # the new log's header
        elif not before.endswith(b"\n"):
            if not added.startswith(b"\r\n"):
                broken.append("KVMAINT's first line joins a torn line")
            lines = lines[1:]
        for line in lines:
            if line != SEPARATOR and not LOG_LINE.match(line):
                broken.append("KVMAINT wrote a line that is not whole: %r" % line[:80])
                break
    if any(name.endswith(".tmp") for name in os.listdir(scratch)):
        broken.append("a temporary file is left after KVMAINT")
    return broken


def traced(strace, trace_path):
    """The start of a command line that records a program's calls, strings in full, into trace_path."""
    return [strace, "-f", "-qq", "-xx", "-s", "1048576", "-e", "trace=" + TRACED, "-o", trace_path]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--keep", help="keep the scratch folder here")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    kaven, kvmaint, ripcaller = (os.path.join(build, p) for p in ("kaven", "kvmaint", "ripcaller"))
    strace = shutil.which("strace")
    if not strace:
        fail("strace is missing (apt-get install strace)")
    for program in (kaven, kvmaint, ripcaller):
        if not os.access(program, os.X_OK):
            fail(program + " is missing: build first")
    scratch = args.keep or tempfile.mkdtemp(prefix="crash-check-")
    os.makedirs(scratch, exist_ok=True)
    board = Board(os.path.join(scratch, "board"))
    caller_run = [ripcaller, "--board", board.dir, "--receive", os.path.join(scratch, "received"), "--"]
    os.makedirs(os.path.join(scratch, "received"))
    today = subprocess.run(["date", "+%Y%m%d"], capture_output=True, text=True).stdout.strip().encode()

    runs = [
        {"name": "KVMAINT, new log, one icon added", "argv": [kvmaint]},
        {"name": "returning caller, nothing missing",
         "argv": caller_run[:-1] + ["--hold-dir", os.path.join(board.dir, "ICONS"), "--"], "caller": "Caller 7"},
        {"name": "new caller, Auto-Install", "argv": caller_run[:-1] + ["--hold", "ALPHA.ICN", "--"],
         "caller": CALLER},
        {"name": "KVMAINT, in step", "argv": [kvmaint]},
    ]
    totals = {"states": 0, "distinct": 0, "broken": 0}
    seen_broken = {}
    for number, run in enumerate(runs, 1):
        if run.get("caller"):
            board.drop_file(run["caller"])
            run["stamp"] = b" " + today + b"\r\n" + run["caller"].encode() + b"\r\n"
            run["entered"] = (" --- " + run["caller"] + " entered KAVEN").encode()
        if number == 2:
            # Whole lines to just short of a block's end, so the visit's lines cross into the next block.
            log = board.files()["KAVEN.LOG"]
            filler = b" + 01-01-2027, 00:00:00 --- filler line of an earlier visit\r\n"
            log += filler * ((BLOCK - 40 - len(log)) // len(filler))
            board.write("KAVEN.LOG", log)
        before = board.files()
        trace_path = os.path.join(scratch, "trace%d.txt" % number)
        # A visit: the door's own calls, not the caller's.
        argv = (run["argv"] + traced(strace, trace_path) + [kaven, "KAVEN.CFG"] if run.get("caller")
                else traced(strace, trace_path) + run["argv"])
        subprocess.run(argv, cwd=board.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        trace = Trace(board.dir, trace_path, before)
        after = board.files()
        planned = "KAVEN.LOG" in after and (run["stamp"] in after.get("KAVEN001.USR", b"") if run.get("caller")
                                            else b"CHARLIE.ICN" in after.get("KAVEN.DAT", b""))
        if not trace.ops or not planned:
            fail("run %d (%s) did not go as planned, or strace recorded nothing: see %s (with --keep)"
                 % (number, run["name"], trace_path))
        distinct = {}
        count = 0
        for state in crash_states(trace):
            count += 1
            key = hashlib.sha256(repr(sorted(state.items())).encode()).hexdigest()
            distinct.setdefault(key, state)
        broken_here = 0
        for state in distinct.values():
            broken = check_state(state, trace, run) + recover(state, board, os.path.join(scratch, "state"), kvmaint)
            if broken:
                broken_here += 1
                for text in broken:
                    seen_broken.setdefault(text, 0)
                    seen_broken[text] += 1
        print("%-36s %4d operations, %6d crash states, %5d distinct, %4d breaking a rule"
              % (run["name"] + ":", len(trace.ops), count, len(distinct), broken_here))
        totals["states"] += count
        totals["distinct"] += len(distinct)
        totals["broken"] += broken_here
    for text, count in sorted(seen_broken.items()):
        print("  %5d states: %s" % (count, text))
    if not args.keep:
        shutil.rmtree(scratch)
    verdict = "crash_check %s: %d crash states, %d distinct, %d breaking a rule" % (
        "OK" if not totals["broken"] else "FAILED", totals["states"], totals["distinct"], totals["broken"])
    print(verdict)
    return 1 if totals["broken"] else 0


if __name__ == "__main__":
    sys.exit(main())
