#!/usr/bin/env python3
"""ripterm_check.py - whole door visits against the real RIPterm 1.54, run in DOSBox under Xvfb.

usage: scripts/ripterm_check.py RIPTERM_DIR [--out DIR] [--build DIR] [--before DIR] [--port N] [--display :N]

RIPTERM_DIR is the terminal's folder (DOS/RIPTERM of the snapshot cgorringe/RIPterm154, kept outside the
repository); the rig's scripts (start-rig.sh, ripterm_visit.py, ...) are in ../shared/ripterm/ beside the
repository. The visits, one rig each, one after the other, on ports N, N+1, ... (default RIG_PORT, else 47311) and
the display --display (default RIG_DISPLAY, else :77):
  autoinstall  Auto-Install of 3 missing icons, one of them 64 KB, among 4 the terminal holds
  download     the Download road: ICONS.ZIP arrives and unpacks to exactly the missing icons
  board100     a board of 100 icons: its detection screen must look like the small board's
  board1000    a board of 1000 icons, 997 of them held by a copy of the terminal's folder with extra icons: the same
               screen, and the icon check done within 8 s
  telnet       autoinstall again, with DOSBox's serial port in telnet mode and the door on `--telnet full`, as on a
               board that hands the door the caller's raw telnet connection
  changed      the terminal holds older versions of 3 of the board's 4 icons (one shorter, one longer, one of the
               same size with other bytes) that KVMAINT saw change, and lacks 2: after Auto-Install every board icon
               in the terminal's ICONS is byte-identical to the board's
  changed-dl   the same board on the Download road: the archive holds the changed icons and the new ones
  install20    Auto-Install of 20 new icons of 1.5 KB, timed: at most 0.45 s an icon
  own20        Auto-Install of 20 of the terminal's own icons (real icons: mostly NUL and 0xFF), under new names
  big64        Auto-Install of one 64 KB icon
and, for comparison, a bare `sz` of install20's icons, each after its own block-transfer request (the
request-per-icon road), and a bare `sz -b` (with the 4 KB window, without which RIPterm loses data past 12 KB) of
big64's icon behind its request: the door's Zmodem part (request to "OO") must take at most that long. With
--before (the build folder of the door before its own Zmodem sender, which ran `sz -e`), own20 is run with that door
too, and the door's Zmodem part must take no longer; the ratio is reported against the aim of 0.75 (RIPterm takes
about 0.11 s for each 1 KB subpacket however few bytes it takes on the wire, which caps what fewer bytes win).
On both big boards every icon shown must be shown as found but the 3 missing ones (the status screen leaves out the
icons the line cannot carry), in order, the last one last, with the board's counts; on the changed boards the
redrawn ones as changed. A visit fails on a missing or corrupt icon, a wrong verdict or a screen that differs; only a rig that did not start is tried again (once). What the terminal showed and the traffic of every
visit stay in OUT (default build/ripterm-check).
Installs the rig's Debian packages when they are missing (as root). The last line is the verdict; so is the exit
status.
"""
import argparse
import ast
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RIG = os.path.join(os.path.dirname(REPO), "shared", "ripterm")
PACKAGES = {"dosbox": "dosbox", "Xvfb": "xvfb", "xdotool": "xdotool", "compare": "imagemagick",
            "xdpyinfo": "x11-utils", "ss": "iproute2", "sz": "lrzsz", "zip": "zip", "unzip": "unzip"}
CHANGED = ["--held", "4", "--changed", "3", "--new", "2"]
VISITS = [("autoinstall", ["--big"]), ("download", ["--road", "D"]), ("board100", ["--held", "97"]),
          ("board1000", ["--held", "997"]), ("telnet", ["--big"]), ("changed", CHANGED),
          ("changed-dl", CHANGED + ["--road", "D"]), ("install20", ["--held", "4"]), ("own20", ["--held", "4"]),
          ("big64", ["--held", "4", "--new", "1", "--big"])]
OWN_ICONS = 20
OWN_AIM = 0.75  # of the door with sz -e
BIG_BOARDS = ("board100", "board1000")
CHANGED_BOARDS = {"changed": 3, "changed-dl": 3}
TIMED_ICONS, TIMED_ICON_SIZE, TIMED_LIMIT_S = 20, 1536, 0.45
BIG_TERMINAL_ICONS = 997  # the terminal folder's icons for board1000; the shipped one holds about 220
# The icon check of 1000 icons: 17.97 s when every icon was redrawn. RIPterm's answers reach the door at about a byte a
# millisecond (DOSBox hands them on about 12 bytes each 12 ms), so 1000 mode-02 answers alone take about 6.9 s; the
# door's check took 6.92 s with its status screen and 6.92 s with none between the first icon and the last.
BIG_SCAN_LIMIT_S = 8.0
# Fields whose text differs between boards by design: the detected and missing counts.
COUNT_FIELDS = "rectangle 270,160 490,200"
FIRST_PORT = 47311


def install_missing(packages=PACKAGES, who="ripterm-check"):
    """Installs the Debian packages of the tools in packages (tool: package) that are not on the PATH."""
    missing = sorted({pkg for tool, pkg in packages.items() if shutil.which(tool) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        raise SystemExit(who + ": missing " + " ".join(missing) + " (install them with apt-get, as root)")
    quiet = {"stdout": subprocess.DEVNULL, "stdin": subprocess.DEVNULL}
    subprocess.run(["apt-get", "update", "-qq"], check=True, **quiet)
    subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), **quiet)


def build(build_dir):
    if not all(os.path.exists(os.path.join(build_dir, b)) for b in ("kaven", "kvmaint")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)], check=True,
                       stdout=subprocess.DEVNULL)


def run_rig(argv, log_path, env=None):
    """Runs one rig program; a rig that did not start is tried once more. Returns (ok, printed text)."""
    for attempt in (1, 2):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              text=True, timeout=400, env=env)
        with open(log_path, "a") as log:
            log.write(done.stdout)
        if "rig did not start" not in done.stdout or attempt == 2:
            return done.returncode == 0, done.stdout
        print("ripterm-check: the rig did not start; trying once more", flush=True)
    return False, ""


def telnet_build(build_dir, out):
    """A build folder whose kaven is the real one on `--telnet full` (the rig starts the door by that name)."""
    folder = os.path.join(out, "telnet-build")
    os.makedirs(folder, exist_ok=True)
    door = os.path.join(folder, "kaven")
    with open(door, "w") as f:
        f.write("#!/bin/sh\nexec " + shlex.quote(os.path.join(build_dir, "kaven")) + ' "$@" --telnet full\n')
    os.chmod(door, 0o755)
    os.symlink(os.path.join(build_dir, "kvmaint"), os.path.join(folder, "kvmaint"))
    return folder


def differing_pixels(shot, reference, out, masks=(COUNT_FIELDS,)):
    """Pixels that differ between two screenshots, masks (the count fields) drawn black in both; None when one is
    missing."""
    if not (os.path.exists(shot) and os.path.exists(reference)):
        return None
    masked = []
    for n, path in enumerate((shot, reference)):
        target = os.path.join(out, f"masked-{n}-" + os.path.basename(path))
        draw = [a for m in masks for a in ("-draw", m)]
        subprocess.run(["convert", path, "-fill", "black", *draw, target], check=True)
        masked.append(target)
    done = subprocess.run(["compare", "-metric", "AE", *masked, "null:"], capture_output=True, text=True)
    try:
        return int(float(done.stderr.split()[0]))
    except (IndexError, ValueError):
        return None


def terminal_with_icons(ripterm, count, out):
    """A copy of the terminal's folder whose ICONS holds at least count icons: the extra ones copies of a real icon."""
    copy = os.path.join(out, "ripterm-" + str(count), "RIPTERM")
    shutil.copytree(ripterm, copy)
    os.chmod(copy, 0o755)  # the terminal's folder may be read-only; the copy must take icons and go again
    for root, dirs, files in os.walk(copy):
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o755 if name in dirs else 0o644)
    icons = os.path.join(copy, "ICONS")
    have = sorted(f for f in os.listdir(icons) if f.upper().endswith(".ICN"))
    sample = os.path.join(icons, min(have, key=lambda f: os.path.getsize(os.path.join(icons, f))))
    for i in range(1, count - len(have) + 1):
        shutil.copy(sample, os.path.join(icons, f"KVH{i:05d}.ICN"))
    return copy


def shown_icons(visit_out):
    """The icons the door's status screen showed, in order, each with its status; and the counts of its last frame
    (detected, not detected); from the door's bytes in traffic.log. None when no traffic was recorded."""
    traffic = os.path.join(visit_out, "traffic.log")
    if not os.path.exists(traffic):
        return None
    door = bytearray()
    for line in open(traffic, "rb"):
        m = re.match(rb">\s*[0-9.]+ (.*)$", line.rstrip(b"\n"))
        if m:
            door += ast.literal_eval(m.group(1).decode("latin-1"))
    shown = [(m.group(1).decode("latin-1"), m.group(2).decode("latin-1").rstrip("!"))
             for m in re.finditer(rb"!\|@7S34([^|]+)\|#.*?!\|@7S3S(FOUND!|NOT FOUND|CHANGED!)", bytes(door), re.S)]
    counts = tuple(int(found[-1]) if found else None for found in
                   (re.findall(rb"!\|@7I4G ?([0-9]+)\|#", bytes(door)), re.findall(rb"!\|@7I54 ?([0-9]+)\|#", bytes(door))))
    return shown, counts


def wrong_verdicts(visit_out, changed=0):
    """Icons the door showed with the wrong verdict (each held one must be found, each KVNEW one missing, the first
    `changed` held ones changed), or out of order, the last icon not shown last, or final counts that are not the
    board's. On a line that cannot carry a frame for every icon the screen leaves icons out; those that it shows
    must be right."""
    seen = shown_icons(visit_out)
    if seen is None:
        return ["no traffic recorded"]
    shown, counts = seen
    database = open(os.path.join(visit_out, "board", "KAVEN.DAT"), "rb").read().decode("latin-1").split()[1:]
    held = sorted(n for n in database if not n.startswith("KVNEW"))
    expected = [(n, "NOT FOUND" if n.startswith("KVNEW") else "CHANGED" if n in held[:changed] else "FOUND")
                for n in database]
    verdict, place = dict(expected), {n: i for i, (n, _) in enumerate(expected)}
    wrong = [f"{n} shown {v}" for n, v in shown if verdict.get(n) != v]
    places = [place.get(n, -1) for n, _ in shown]
    if any(b <= a for a, b in zip(places, places[1:])):
        wrong.append("icons shown out of order")
    if not shown or shown[-1][0] != expected[-1][0]:
        wrong.append("the last icon not shown last")
    found = sum(v == "FOUND" for _, v in expected)
    if counts != (found, len(expected) - found):
        wrong.append(f"the last counts are {counts}, not ({found}, {len(expected) - found})")
    return wrong


def icons_not_identical(visit_out):
    """Board icons that the terminal's ICONS lacks or holds with other bytes after the visit."""
    board = os.path.join(visit_out, "board", "icons")
    got = os.path.join(visit_out, "rig", "C", "RIPTERM", "ICONS")
    have = {f.upper(): f for f in os.listdir(got)} if os.path.isdir(got) else {}
    bad = []
    for name in sorted(os.listdir(board)):
        path = os.path.join(got, have.get(name.upper(), name))
        if not os.path.exists(path) or open(path, "rb").read() != open(os.path.join(board, name), "rb").read():
            bad.append(name)
    return bad


def timed_icons(out):
    """install20's new icons: 1.5 KB of every byte value each, so escaping and a corrupt landing both show."""
    folder = os.path.join(out, "icons20")
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(15)
    for i in range(1, TIMED_ICONS + 1):
        with open(os.path.join(folder, f"KVNEW{i:02d}.ICN"), "wb") as f:
            f.write(bytes(rnd.randrange(256) for _ in range(TIMED_ICON_SIZE)))
    return folder


def own_icons(ripterm, out):
    """own20's new icons: 20 of the terminal's own, spread over them by name (every 10th from the 6th: about 180 KB,
    sizes as the whole set has them), as KVOWN01.ICN ..."""
    folder = os.path.join(out, "icons-own")
    os.makedirs(folder, exist_ok=True)
    icons = os.path.join(ripterm, "ICONS")
    mine = sorted(f for f in os.listdir(icons) if f.upper().endswith(".ICN"))[5::10][:OWN_ICONS]
    for i, name in enumerate(mine, 1):
        shutil.copy(os.path.join(icons, name), os.path.join(folder, f"KVOWN{i:02d}.ICN"))
    return folder


def request_to_oo(visit_out):
    """Seconds from the visit's first block-transfer request to the first "OO" the door sent after it."""
    traffic = os.path.join(visit_out, "traffic.log")
    if not os.path.exists(traffic):
        return None
    start = None
    for line in open(traffic, "rb"):
        m = re.match(rb">\s*([0-9.]+) (.*)$", line.rstrip(b"\n"))
        if not m:
            continue
        chunk = ast.literal_eval(m.group(2).decode("latin-1"))
        if start is None and b"!|9\x1b" in chunk:
            start = float(m.group(1))
        elif start is not None and b"OO" in chunk:
            return round(float(m.group(1)) - start, 3)
    return None


def timing(rig, out):
    done = subprocess.run([sys.executable, os.path.join(rig, "visit_timing.py"), out], capture_output=True, text=True)
    try:
        return json.loads(done.stdout.splitlines()[0])
    except (IndexError, ValueError):
        return {}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("ripterm")
    ap.add_argument("--out", default=os.path.join(REPO, "build", "ripterm-check"))
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--before", help="a build folder of the door that sent with sz -e, to time own20 against")
    ap.add_argument("--port", type=int, default=int(os.environ.get("RIG_PORT", FIRST_PORT)),
                    help="the first of the rigs' ports (default RIG_PORT, else 47311)")
    ap.add_argument("--display", default=os.environ.get("RIG_DISPLAY", ":77"), help="the rigs' X display")
    a = ap.parse_args()
    ripterm = os.path.abspath(a.ripterm)
    rig = RIG
    if not os.path.exists(os.path.join(rig, "ripterm_visit.py")):
        raise SystemExit("ripterm-check: no rig (ripterm_visit.py) in " + rig)
    if not os.path.isdir(os.path.join(ripterm, "ICONS")):
        raise SystemExit("ripterm-check: " + ripterm + " is not the RIPTERM folder (it has no ICONS)")
    install_missing()
    build(os.path.abspath(a.build))
    out = os.path.abspath(a.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.environ["RIG_DISPLAY"] = a.display
    icons20 = timed_icons(out)
    icons_own = own_icons(ripterm, out)
    visits = list(VISITS)
    if a.before:
        visits.append(("own20-before", ["--held", "4"]))

    failures, figures = [], {}
    for n, (name, args) in enumerate(visits):
        print(f"ripterm-check: {name} ...", flush=True)
        terminal = terminal_with_icons(ripterm, BIG_TERMINAL_ICONS, out) if name == "board1000" else ripterm
        build_dir, env = os.path.abspath(a.build), None
        if name == "telnet":
            build_dir, env = telnet_build(build_dir, out), dict(os.environ, RIG_NULLMODEM_OPTS="telnet:1")
        if name == "install20":
            args = args + ["--new-from", icons20]
        if name.startswith("own20"):
            args = args + ["--new-from", icons_own]
        if name == "own20-before":
            build_dir = os.path.abspath(a.before)
        ok, printed = run_rig([sys.executable, os.path.join(rig, "ripterm_visit.py"), build_dir, terminal,
                               os.path.join(out, name), "--port", str(a.port + n), *args],
                              os.path.join(out, name + ".log"), env)
        verdict = (printed.strip().splitlines() or ["(nothing printed)"])[-1]
        print("  " + verdict, flush=True)
        if not ok:
            failures.append(f"{name}: {verdict}")
        figures[name] = timing(rig, os.path.join(out, name))

    for board in BIG_BOARDS:
        for shot in ("2-scan.png", "3-menu.png"):
            differ = differing_pixels(os.path.join(out, board, shot), os.path.join(out, "autoinstall", shot), out)
            print(f"  {board} {shot}: {'missing' if differ is None else str(differ) + ' pixels differ'} from the "
                  "small board's (counts masked)")
            if differ is None or differ > 0:
                failures.append(f"{board}: {shot} differs from the small board's")
        wrong = wrong_verdicts(os.path.join(out, board))
        if wrong:
            failures.append(f"{board}: " + ", ".join(wrong[:5]))
        scan = figures[board].get("scan", {})
        seen = shown_icons(os.path.join(out, board))
        scan["icons_shown"] = len(seen[0]) if seen else None
        print(f"  scan of {scan.get('queries')} icons: {scan.get('scan_s')} s, {scan.get('per_icon_ms')} ms an icon, "
              f"{scan['icons_shown']} of them shown, "
              f"{'every verdict and the last counts right' if not wrong else str(len(wrong)) + ' wrong'}")
    big_scan_s = figures["board1000"].get("scan", {}).get("scan_s")
    if big_scan_s is None or big_scan_s > BIG_SCAN_LIMIT_S:
        failures.append(f"board1000: the icon check took {big_scan_s} s (at most {BIG_SCAN_LIMIT_S} s)")

    for board, changed in CHANGED_BOARDS.items():
        wrong = wrong_verdicts(os.path.join(out, board), changed)
        if wrong:
            failures.append(f"{board}: " + ", ".join(wrong[:5]))
        print(f"  {board}: {changed} changed icons {'shown as changed' if not wrong else 'shown wrong'}")
    bad = icons_not_identical(os.path.join(out, "changed"))
    print(f"  changed: {'every board icon byte-identical' if not bad else 'not identical: ' + ', '.join(bad)} "
          "in the terminal's ICONS")
    if bad:
        failures.append("changed: not identical in ICONS: " + ", ".join(bad))

    timed = figures.get("install20", {}).get("install", {})
    timed_total = timed.get("total_s")
    per_icon_s = round(timed_total / TIMED_ICONS, 3) if timed_total else None
    if per_icon_s is None or per_icon_s > TIMED_LIMIT_S:
        failures.append(f"install20: {per_icon_s} s an icon (at most {TIMED_LIMIT_S} s)")

    # The same icons through a bare sz, each behind its own request: the request-per-icon road. Without -e: its
    # ZSINIT would never be answered.
    new = sorted(os.listdir(icons20))
    bare_ok, _ = run_rig([sys.executable, os.path.join(rig, "pipeline_probe.py"), ripterm, os.path.join(out, "bare"),
                          "--port", str(a.port + len(visits)), "--steps", "block", "--block-dir", icons20,
                          "--block-files", ",".join(new), "--sz-args", "-b -w 4096"], os.path.join(out, "bare.log"))
    try:
        bare = json.load(open(os.path.join(out, "bare", "results.json")))["block"]
    except (OSError, ValueError, KeyError):
        bare = None

    # big64's icon through a bare sz -b behind its own request: the door's Zmodem part must take at most as long.
    big_icons = os.path.join(out, "big64", "board", "icons")
    big = max(os.listdir(big_icons), key=lambda f: os.path.getsize(os.path.join(big_icons, f))) \
        if os.path.isdir(big_icons) else None
    bare64 = None
    if big:
        run_rig([sys.executable, os.path.join(rig, "pipeline_probe.py"), ripterm, os.path.join(out, "bare64"),
                 "--port", str(a.port + len(visits) + 1), "--steps", "block", "--block-dir", big_icons,
                 "--block-files", big, "--sz-args=-b -w 4096"], os.path.join(out, "bare64.log"))
        try:
            bare64 = json.load(open(os.path.join(out, "bare64", "results.json")))["block"]
        except (OSError, ValueError, KeyError):
            bare64 = None
    door64_s = request_to_oo(os.path.join(out, "big64"))
    bare64_s = bare64["seconds"][0] if bare64 and bare64["landed"].get(big) == "identical" else None
    print(f"  big64: the 64 KB icon's Zmodem part (request to OO) {door64_s} s; bare sz -b -w 4096 behind its request "
          f"{bare64_s} s")
    if door64_s is None or bare64_s is None or door64_s > bare64_s:
        failures.append(f"big64: {door64_s} s for 64 KB, bare sz -b {bare64_s} s")
    own_s = request_to_oo(os.path.join(out, "own20"))
    own_bytes = sum(os.path.getsize(os.path.join(icons_own, f)) for f in os.listdir(icons_own))
    print(f"  own20: {len(os.listdir(icons_own))} of the terminal's own icons ({own_bytes} bytes) request to OO {own_s} s")
    if a.before:
        before_s = request_to_oo(os.path.join(out, "own20-before"))
        ratio = round(own_s / before_s, 3) if own_s and before_s else None
        print(f"  own20 with the door before (sz -e): {before_s} s; ratio {ratio} (aim {OWN_AIM}, at most 1)")
        if ratio is None or ratio > 1:
            failures.append(f"own20: {ratio} of the door before's time (at most 1)")
        figures["own20_ratio"] = ratio
    figures["big64_vs_bare"] = {"door_s": door64_s, "bare_sz_b_s": bare64_s}

    download = figures.get("download", {}).get("download", {})
    for name in ("autoinstall", "telnet"):
        install = figures.get(name, {}).get("install", {})
        print(f"  {name}: {len(install.get('files', []))} block-transfer request(s), {install.get('total_s')} s in all "
              "(one 64 KB icon among 3)")
    print(f"  install20: {TIMED_ICONS} icons of {TIMED_ICON_SIZE} bytes in one batch: {timed_total} s in all, "
          f"{per_icon_s} s an icon (request to the closing reset, confirmation included)")
    if bare:
        seconds = bare["seconds"]
        landed = sum(v == "identical" for v in bare["landed"].values())
        print(f"  request-per-icon road, bare sz of the same icons: {round(sum(seconds) / len(seconds), 3)} s an icon "
              f"(request to sz's exit), {landed}/{len(seconds)} landed")
    else:
        print("  request-per-icon road, bare sz of the same icons: not measured")
    print(f"  download: Zmodem {download.get('zmodem_s')} s, "
          f"key to 'Click this bar' {download.get('key_to_done_bar_s')} s")
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump({"visits": figures, "bare_sz": bare, "install20_per_icon_s": per_icon_s}, f, indent=1)

    if failures:
        print("ripterm-check FAILED: " + "; ".join(failures))
        sys.exit(1)
    print(f"ripterm-check OK: {len(visits)} visits on RIPterm 1.54, every icon intact, every verdict right, the "
          f"100- and 1000-icon screens whole, 1000 icons checked in {big_scan_s} s, Auto-Install also over telnet, "
          f"changed icons replaced, {TIMED_ICONS} icons installed at {per_icon_s} s each")


if __name__ == "__main__":
    main()
