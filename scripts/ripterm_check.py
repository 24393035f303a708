#!/usr/bin/env python3
"""ripterm_check.py - whole door visits against the real RIPterm 1.54, run in DOSBox under Xvfb.

usage: scripts/ripterm_check.py RIPTERM_DIR [--out DIR] [--build DIR]

RIPTERM_DIR is the terminal's folder; the rig's scripts (start-rig.sh, ripterm_visit.py, ...) sit beside it. The
visits, one rig each, one after the other:
  autoinstall  Auto-Install of 3 missing icons, one of them 64 KB, among 4 the terminal holds
  download     the Download road: ICONS.ZIP arrives and unpacks to exactly the missing icons
  board100     a board of 100 icons: its detection screen must look like the small board's
and, for comparison only, a bare `sz` of autoinstall's three icons, each after its own block-transfer request.
A visit fails on a missing or corrupt icon or a screen that differs; only a rig that did not start is tried again
(once). What the terminal showed and the traffic of every visit stay in OUT (default build/ripterm-check).
Installs the rig's Debian packages when they are missing (as root). The last line is the verdict; so is the exit
status.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PACKAGES = {"dosbox": "dosbox", "Xvfb": "xvfb", "xdotool": "xdotool", "compare": "imagemagick",
            "xdpyinfo": "x11-utils", "ss": "iproute2", "sz": "lrzsz", "zip": "zip", "unzip": "unzip"}
VISITS = [("autoinstall", ["--big"]), ("download", ["--road", "D"]), ("board100", ["--held", "97"])]
# Fields whose text differs between boards by design: the detected and missing counts.
COUNT_FIELDS = "rectangle 270,160 490,200"
FIRST_PORT = 47311


def install_missing():
    missing = sorted({pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        raise SystemExit("ripterm-check: missing " + " ".join(missing) + " (install them with apt-get, as root)")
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


def run_rig(argv, log_path):
    """Runs one rig program; a rig that did not start is tried once more. Returns (ok, printed text)."""
    for attempt in (1, 2):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              text=True, timeout=400)
        with open(log_path, "a") as log:
            log.write(done.stdout)
        if "rig did not start" not in done.stdout or attempt == 2:
            return done.returncode == 0, done.stdout
        print("ripterm-check: the rig did not start; trying once more", flush=True)
    return False, ""


def differing_pixels(shot, reference, out):
    """Pixels that differ between two screenshots, the count fields masked in both; None when one is missing."""
    if not (os.path.exists(shot) and os.path.exists(reference)):
        return None
    masked = []
    for path in (shot, reference):
        target = os.path.join(out, "masked-" + os.path.basename(os.path.dirname(path)) + ".png")
        subprocess.run(["convert", path, "-fill", "black", "-draw", COUNT_FIELDS, target], check=True)
        masked.append(target)
    done = subprocess.run(["compare", "-metric", "AE", *masked, "null:"], capture_output=True, text=True)
    try:
        return int(float(done.stderr.split()[0]))
    except (IndexError, ValueError):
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
    a = ap.parse_args()
    ripterm = os.path.abspath(a.ripterm)
    rig = os.path.dirname(ripterm)
    if not os.path.exists(os.path.join(rig, "ripterm_visit.py")):
        raise SystemExit("ripterm-check: no rig (ripterm_visit.py) beside " + ripterm)
    install_missing()
    build(os.path.abspath(a.build))
    out = os.path.abspath(a.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    env_display = os.environ.get("RIG_DISPLAY", ":77")
    os.environ["RIG_DISPLAY"] = env_display

    failures, figures = [], {}
    for n, (name, args) in enumerate(VISITS):
        print(f"ripterm-check: {name} ...", flush=True)
        ok, printed = run_rig([sys.executable, os.path.join(rig, "ripterm_visit.py"), os.path.abspath(a.build),
                               ripterm, os.path.join(out, name), "--port", str(FIRST_PORT + n), *args],
                              os.path.join(out, name + ".log"))
        verdict = (printed.strip().splitlines() or ["(nothing printed)"])[-1]
        print("  " + verdict, flush=True)
        if not ok:
            failures.append(f"{name}: {verdict}")
        figures[name] = timing(rig, os.path.join(out, name))

    for shot in ("2-scan.png", "3-menu.png"):
        differ = differing_pixels(os.path.join(out, "board100", shot), os.path.join(out, "autoinstall", shot), out)
        print(f"  board100 {shot}: {'missing' if differ is None else str(differ) + ' pixels differ'} from the small "
              "board's (counts masked)")
        if differ is None or differ > 0:
            failures.append(f"board100: {shot} differs from the small board's")

    # The same three icons through a bare sz, each behind its own request, for the per-icon figure only. Without -e:
    # its ZSINIT would never be answered.
    icons = os.path.join(out, "autoinstall", "board", "icons")
    new = sorted(f for f in os.listdir(icons) if f.startswith("KVNEW")) if os.path.isdir(icons) else []
    bare_ok, _ = run_rig([sys.executable, os.path.join(rig, "pipeline_probe.py"), ripterm, os.path.join(out, "bare"),
                          "--port", str(FIRST_PORT + len(VISITS)), "--steps", "block", "--block-dir", icons,
                          "--block-files", ",".join(new), "--sz-args", "-b -w 4096"], os.path.join(out, "bare.log"))
    try:
        bare = json.load(open(os.path.join(out, "bare", "results.json")))["block"]
    except (OSError, ValueError, KeyError):
        bare = None

    scan = figures.get("board100", {}).get("scan", {})
    install = figures.get("autoinstall", {}).get("install", {})
    download = figures.get("download", {}).get("download", {})
    print(f"  scan of {scan.get('queries')} icons: {scan.get('scan_s')} s, {scan.get('per_icon_ms')} ms an icon")
    print(f"  auto-install {install.get('files')}: {install.get('request_to_next_s')} s each, "
          f"{install.get('total_s')} s in all")
    if bare:
        print(f"  bare sz of the same icons: {bare['seconds']} s each, landed {bare['landed']}")
    else:
        print("  bare sz of the same icons: not measured")
    print(f"  download: Zmodem {download.get('zmodem_s')} s, key to 'Click this bar' {download.get('key_to_done_bar_s')} s")
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump({"visits": figures, "bare_sz": bare}, f, indent=1)

    if failures:
        print("ripterm-check FAILED: " + "; ".join(failures))
        sys.exit(1)
    print(f"ripterm-check OK: {len(VISITS)} visits on RIPterm 1.54, every icon intact, the 100-icon screen whole")


if __name__ == "__main__":
    main()
