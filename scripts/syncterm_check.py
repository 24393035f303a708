#!/usr/bin/env python3
"""syncterm_check.py - whole door visits against the real SyncTERM, run under Xvfb.

usage: scripts/syncterm_check.py [--syncterm-110a PATH] [--syncterm-19 PATH] [--out DIR] [--build DIR]
                                 [--port N] [--displays :85,:86,:87,:88]

The binaries default to $SYNCTERM_110A and $SYNCTERM_19; a build not given is left out, and with neither the check
has nothing to do. They must be builds that render RIP (see the rig's README). The rig is syncterm_visit.py in
../shared/syncterm beside the repository. Each visit is one rig on a port and display of its own (ports N, N+1, ...,
default 47510), up to one visit per display at a time. The door runs on the accepted socket as its line
(`--line fd:0`), as on a board that hands it a socket. On 1.10a:
  autoinstall   Auto-Install of 3 missing icons, one of them 64 KB, among 2 the terminal holds
  nokey         Auto-Install of 6 icons with nobody pressing a key at SyncTERM's 5 s pause after each transfer
  download      the Download road: ICONS.ZIP arrives and holds exactly the missing icons
  board1000     a board of 1000 icons, 997 held: its screens the small board's, the icon check timed
  one-at-a-time the same board with the door on --one-query-at-a-time, for comparison
  telnet        autoinstall again with SyncTERM speaking telnet and the door on `--telnet full`
  changed       SyncTERM holds older versions of 3 of the board's 4 held icons (longer, shorter, the same size) and
                lacks 2: Auto-Install replaces the 3, SyncTERM's "Overwrite?" dialog answered
  changed-late  the same, with the dialog answered only after 90 s: the door waits it out and every changed icon is
                still replaced
on 1.9: board1000, one-at-a-time, autoinstall, download, changed and changed-late. A visit fails on a misfiled or
corrupt icon, a log line other than the road's, a caller not stamped after a complete delivery, or a screen that
differs (the telnet visit's and the big board's from autoinstall's, counts, SyncTERM's status bar and cursor
masked); the check also fails when the 1000 icons kept ahead took longer than one at a time or more than a fifth
longer than when every icon was redrawn (0.78 s on 1.10a, 0.92 s on 1.9), or went further than 8 queries ahead of
their answers (or not ahead at all). Every byte and screenshot stays in OUT (default build/syncterm-check). Needs
root (the rig reads the loopback interface) and installs the rig's Debian packages when they are missing. The last
line is the verdict; so is the exit status.
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing of the import is left in the repository
from ripterm_check import build, differing_pixels, install_missing  # noqa: E402  (the same steps)

RIG = os.path.join(os.path.dirname(REPO), "shared", "syncterm", "syncterm_visit.py")
PACKAGES = {"Xvfb": "xvfb", "xdotool": "xdotool", "import": "imagemagick", "compare": "imagemagick",
            "xwininfo": "x11-utils", "xdpyinfo": "x11-utils", "sz": "lrzsz", "zip": "zip"}
SOCKET_LINE = ["--door-arg=--line", "--door-arg=fd:0"]
TELNET = ["--conn", "Telnet", "--door-arg=--telnet", "--door-arg=full"]
BIG_BOARD = ["--held", "997", "--new", "3"]
# Each redrawn icon whose old copy SyncTERM cannot resume brings up its "Overwrite?" dialog: answered with Return, up
# to 3 in the one batch.
CHANGED = ["--held", "4", "--changed", "3", "--new", "2", "--dialog-repeat", "3"]
# SyncTERM asks its caller before it replaces a file it holds; here the caller answers late, after a minute and a half.
CHANGED_LATE = ["--held", "4", "--changed", "3", "--new", "2", "--dialog-late", "90", "--dialog-repeat", "8"]
MOST_AHEAD = 8  # the door keeps at most this many file queries ahead of their answers
# The icon check of 1000 icons kept ahead when the door redrew every icon (a run of each build's check), and how much
# longer it may take now.
KEPT_AHEAD_BEFORE_S = {"110a": 0.78, "19": 0.92}
KEPT_AHEAD_SLACK = 1.2
# name, build, rig arguments; the longest first, so that the visits at once end close together
VISITS = [
    ("changed-late", "110a", CHANGED_LATE),
    ("changed-late", "19", CHANGED_LATE),
    ("nokey", "110a", ["--new", "6", "--pause-key", ""]),
    ("board1000", "110a", BIG_BOARD),
    ("one-at-a-time", "110a", BIG_BOARD + ["--door-arg=--one-query-at-a-time"]),
    ("one-at-a-time", "19", BIG_BOARD + ["--door-arg=--one-query-at-a-time"]),
    ("board1000", "19", BIG_BOARD),
    ("autoinstall", "110a", ["--big"]),
    ("changed", "110a", CHANGED),
    ("telnet", "110a", ["--big"] + TELNET),
    ("download", "110a", ["--road", "D"]),
    ("autoinstall", "19", ["--big"]),
    ("changed", "19", CHANGED),
    ("download", "19", ["--road", "D"]),
]
# In SyncTERM's screenshots RIP's 640x350 is drawn 1.2 times as high; its status bar shows the time connected, and
# its text cursor blinks in the top left corner.
COUNT_FIELDS = "rectangle 270,192 490,240"
ALWAYS_MASKED = ["rectangle 0,460 660,500", "rectangle 0,0 9,12"]
SAME_SCREENS = [("telnet", ("02-info.png", "03-scan.png", "04-menu.png", "07-closing.png"), False),
                ("board1000", ("03-scan.png", "04-menu.png"), True)]


# The door asks its file queries in mode 02, whose answer "1.<size>" the rig's count of queries not yet answered
# does not know: it took every answer whose size ends in 0 or 1 for one (804 for 1000 icons, where the door kept
# 8 ahead). Counted here over the terminal's stream, so an answer split across two writes counts once.
RIG_MODE_02 = [('FILE_QUERY = re.compile(rb"!\\|1F010000(', 'FILE_QUERY = re.compile(rb"!\\|1F0[12]0000('),
               ('cap.wait_for([b"!|1F010000"]', 'cap.wait_for([b"!|1F020000"]'),
               ('got_a += len(re.findall(rb"[01][\\r\\n\\0]", data))',
                'answered += data; got_a = len(re.findall(rb"(?:^|(?<=[\\r\\n\\0]))(?:0|1(?:\\.[0-9]+)?)'
                '(?:\\r\\n?|\\n|\\0)", answered))'),
               ('ahead, sent_q, got_a = 0, 0, 0', 'ahead, sent_q, got_a, answered = 0, 0, 0, b""')]


def rig_copy(out):
    """The rig, copied into out, taught to read file queries in mode 02 and to count their answers."""
    text = open(RIG).read()
    for old, new in RIG_MODE_02:
        if text.count(old) == 0 and text.count(new) == 1:
            continue  # the rig reads it so already
        if text.count(old) != 1:
            raise SystemExit("syncterm-check: the rig has changed; its line " + old + " is not there")
        text = text.replace(old, new)
    path = os.path.join(out, "syncterm_visit.py")
    with open(path, "w") as f:
        f.write(text)
    return path


def run_visit(rig, binary, build_dir, out, port, display, args):
    """One rig run; returns (exit status, printed text, results.json or {})."""
    os.makedirs(out, exist_ok=True)
    argv = [sys.executable, rig, "--syncterm", binary, "--build", build_dir, "--out", out, "--port", str(port),
            "--display", display, *SOCKET_LINE, *args]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          text=True, timeout=600)
    with open(out + ".log", "w") as log:
        log.write(" ".join(argv) + "\n" + done.stdout)
    try:
        results = json.load(open(os.path.join(out, "run1", "results.json")))
    except (OSError, ValueError):
        results = {}
    return done.returncode, done.stdout, results


def log_texts(results):
    """KAVEN.LOG's new lines as their event texts (date and time cut off)."""
    texts = []
    for line in results.get("kaven_log", []):
        at = line.find(" ---")
        texts.append(line[at:] if line.startswith(" + ") and at >= 0 else line)
    return texts


def expected_log(road, missing, changed):
    middle = ([" --- Automatically Installing Icons", " --- Auto-Install Complete"] if road == "I" else
              [" --- Sending ICONS.ZIP To Remote", " --- Archive Sent"])
    return [" --- KAVEN Initialized", " --- SYNC TESTER entered KAVEN", " --- Database updated since user's last check",
            " --- Comparing Icon Files With User",
            *[f" --- {name} changed on the board since the caller's copy" for name in changed],
            f" --- {missing + len(changed)} Icons Not Founs", *middle,
            " --- KAVEN Terminated and returned caller to host", "-" * 77]


def faults(args, results):
    """What is wrong with one visit, judged from the rig's results."""
    road = "D" if "--road" in args and args[args.index("--road") + 1] == "D" else "I"
    new = int(args[args.index("--new") + 1]) if "--new" in args else 3
    # the rig redraws the first held icons on the board (KVHELD01 longer, 02 shorter, 03 the same size)
    changed = [f"KVHELD{i:02d}.ICN" for i in range(1, int(args[args.index("--changed") + 1]) + 1)] \
        if "--changed" in args else []
    board = {f"KVNEW{i:02d}.ICN" for i in range(1, new + 1)} | set(changed)
    wrong = []
    if not results:
        return ["the rig wrote no results"]
    wrong += [f"rig: {note}" for note in results.get("notes", [])]
    if results.get("door_exit") != 0:
        wrong.append(f"the door exited {results.get('door_exit')}")
    landed = results.get("landed", {})
    if road == "I":
        for name in sorted(board):
            spots = landed.get(name, [])
            if not any(s["where"] == "RIP cache" and s["identical"] for s in spots):
                wrong.append(f"{name} not intact in the RIP cache")
            if any(s["where"] != "RIP cache" for s in spots):
                wrong.append(f"{name} misfiled: " + ", ".join(s["where"] for s in spots))
        for name in sorted(set(landed) - board):
            wrong.append(f"{name}, which the terminal held as it is, was sent again")
    else:
        archives = results.get("archives", [])
        members = archives[-1].get("members", {}) if archives else {}
        if set(members) != board or not all(members.values()):
            wrong.append(f"the archive holds {members or 'nothing'}, not exactly the missing icons intact")
    if log_texts(results) != expected_log(road, new, changed):
        wrong.append("KAVEN.LOG: " + " | ".join(log_texts(results)))
    stamp = results.get("caller_stamp", {})
    # "today" is read when the visit has ended: a visit that ran over midnight stamped the day before.
    today = stamp.get("today")
    day_before = (datetime.datetime.strptime(today, "%Y%m%d") - datetime.timedelta(days=1)).strftime("%Y%m%d") \
        if today else None
    if stamp.get("after") not in (today, day_before):
        wrong.append(f"the caller is not stamped after a complete delivery ({stamp})")
    return wrong


def per_icon(results, args):
    """Auto-Install's time from its first block-transfer request to the screen after the last confirmation, per icon."""
    icons = int(args[args.index("--new") + 1]) if "--new" in args else 3
    transfers = [t["request_to_next_s"] for t in results.get("block_transfers", []) if t["request_to_next_s"]]
    return round(sum(transfers) / icons, 2) if transfers else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--syncterm-110a", default=os.environ.get("SYNCTERM_110A"))
    ap.add_argument("--syncterm-19", default=os.environ.get("SYNCTERM_19"))
    ap.add_argument("--out", default=os.path.join(REPO, "build", "syncterm-check"))
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--port", type=int, default=47510, help="the first of the rigs' ports")
    ap.add_argument("--displays", default=":85,:86,:87,:88", help="X displays, one rig on each at a time")
    a = ap.parse_args()
    binaries = {"110a": a.syncterm_110a, "19": a.syncterm_19}
    binaries = {k: os.path.abspath(v) for k, v in binaries.items() if v}
    if not binaries:
        print("syncterm-check: no SyncTERM given (--syncterm-110a / --syncterm-19, or SYNCTERM_110A / SYNCTERM_19); "
              "nothing checked")
        return
    if not os.path.exists(RIG):
        raise SystemExit("syncterm-check: no rig at " + RIG)
    install_missing(PACKAGES, "syncterm-check")
    build_dir = os.path.abspath(a.build)
    build(build_dir)
    out = os.path.abspath(a.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    rig = rig_copy(out)

    visits = [(f"{version}-{name}", version, args) for name, version, args in VISITS if version in binaries]
    displays = a.displays.split(",")
    free = list(displays)
    started = time.monotonic()

    def one(item):
        n, (label, version, args) = item
        display = free.pop()
        try:
            print(f"syncterm-check: {label} ...", flush=True)
            return label, args, run_visit(rig, binaries[version], build_dir, os.path.join(out, label), a.port + n,
                                          display, args)
        finally:
            free.append(display)

    with ThreadPoolExecutor(max_workers=len(displays)) as pool:
        done = list(pool.map(one, enumerate(visits)))

    failures, figures = [], {}
    for label, args, (status, printed, results) in done:
        wrong = faults(args, results)
        if status != 0 and not wrong:
            wrong.append(f"the rig exited {status}: " + (printed.strip().splitlines() or [""])[-1])
        print(f"  {label}: {'OK' if not wrong else 'FAILED: ' + '; '.join(wrong)}")
        failures += [f"{label}: {w}" for w in wrong]
        figures[label] = {"icon_check": results.get("icon_check"), "per_icon_s": per_icon(results, args),
                          "block_transfers": results.get("block_transfers"),
                          "confirm_queries": results.get("confirm_queries")}

    for version in binaries:
        reference = os.path.join(out, f"{version}-autoinstall", "run1")
        for name, shots, counts_differ in SAME_SCREENS:
            if f"{version}-{name}" not in figures:
                continue
            masks = ALWAYS_MASKED + ([COUNT_FIELDS] if counts_differ else [])
            for shot in shots:
                differ = differing_pixels(os.path.join(out, f"{version}-{name}", "run1", shot),
                                          os.path.join(reference, shot), out, masks)
                print(f"  {version}-{name} {shot}: {'missing' if differ is None else str(differ) + ' pixels differ'}"
                      " from autoinstall's")
                if differ is None or differ > 0:
                    failures.append(f"{version}-{name}: {shot} differs from autoinstall's")

    checks = {}
    for version in binaries:
        ahead, single = (f"{version}-board1000", f"{version}-one-at-a-time")
        check = {label: figures.get(label, {}).get("icon_check") or {} for label in (ahead, single)}
        ahead_s, single_s = (check[label].get("first_query_to_last_answer_s") for label in (ahead, single))
        most = {label: check[label].get("most_queries_unanswered") for label in (ahead, single)}
        limit_s = round(KEPT_AHEAD_BEFORE_S[version] * KEPT_AHEAD_SLACK, 2)
        checks[version] = ahead_s
        print(f"  1000 icons on {version}: kept ahead {ahead_s} s (at most {limit_s} s), one at a time {single_s} s; "
              f"at most {most[ahead]} and {most[single]} queries unanswered at once")
        if ahead_s is None or single_s is None or ahead_s > single_s:
            failures.append(f"{ahead}: the icon check kept ahead took {ahead_s} s, one at a time {single_s} s")
        if ahead_s is not None and ahead_s > limit_s:
            failures.append(f"{ahead}: the icon check kept ahead took {ahead_s} s (at most {limit_s} s)")
        if not (most[ahead] or 0) > 1 or (most[ahead] or 0) > MOST_AHEAD:
            failures.append(f"{ahead}: at most {most[ahead]} queries unanswered at once, not 2 to {MOST_AHEAD}")
        if most[single] != 1:
            failures.append(f"{single}: at most {most[single]} queries unanswered at once")
    for label in ("110a-changed-late", "19-changed-late"):
        if label in figures:
            transfers = figures[label]["block_transfers"] or []
            print(f"  {label}: \"Overwrite?\" answered after 90 s; block transfers " +
                  ", ".join(f"{t.get('request_to_OO_s')} s to OO" for t in transfers))
    for label in ("110a-autoinstall", "110a-nokey", "110a-telnet", "19-autoinstall"):
        if label in figures:
            print(f"  {label}: {figures[label]['per_icon_s']} s an icon from the request to the screen after the confirmation")
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump(figures, f, indent=1)
    took = round(time.monotonic() - started)

    if failures:
        print("syncterm-check FAILED: " + "; ".join(failures))
        sys.exit(1)
    print(f"syncterm-check OK: {len(visits)} visits on SyncTERM {', '.join(binaries)} in {took} s, every icon intact "
          f"and where it belongs, every log line right, every screen the same, 1000 icons kept ahead checked in "
          + ", ".join(f"{s} s on {v}" for v, s in checks.items()))


if __name__ == "__main__":
    main()
