#!/usr/bin/env python3
"""`roi_plain_git.py BENCH DIR [RUNS]`: the git phase of `BENCH roi DIR` beside
the same git commands run 8 at a time by this script, in turns, RUNS times
(5 by default), so that both see the same load.

Each turn runs the bench, then the script's git commands over the window the
bench reported, over the same repositories in the same order; the next turn
swaps the two. git gets the program's environment (GIT_FLUSH=0; set
PLAIN_GIT_FLUSH=1 for git's own flush after every commit). Prints one line a turn, then the median ratio of the bench's
git phase to the script's, its range, and the load average.
"""
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

WORKERS = 8


def repos_of(dir):
    paths = set()
    with open(os.path.join(dir, "sessions.jsonl")) as f:
        for line in f:
            try:
                p = json.loads(line).get("projectPath", "")
            except ValueError:
                continue
            if p:
                paths.add(p)
    return sorted(paths, key=lambda p: p.encode())


def whole_seconds(t):
    return re.sub(r"\.\d+", "", t)


def run_bench(bench, dir):
    out = subprocess.run([bench, "roi", dir], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def one_git(repo, since, until):
    args = ["git", "--no-pager", "-c", "log.showSignature=false", "-c", "core.fsmonitor=false", "log",
            "--no-textconv", "--no-ext-diff", "--numstat", "--format=%H|%aI|%s", "--since=" + since,
            "--until=" + until, "--no-merges"]
    env = dict(os.environ, GIT_TERMINAL_PROMPT="0", GIT_FLUSH=os.environ.get("PLAIN_GIT_FLUSH", "0"))
    # Read through a pipe, as the program reads it.
    try:
        p = subprocess.Popen(args, cwd=repo, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    except OSError:  # a folder that is gone
        return 0
    n = 0
    while chunk := p.stdout.read1(1 << 20):
        n += len(chunk)
    p.wait()
    return n


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_plain(repos, since, until):
    """Wall and git's CPU seconds."""
    cpu = children_cpu()
    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        list(pool.map(lambda r: one_git(r, since, until), repos))
    return time.monotonic() - start, children_cpu() - cpu


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit("usage: roi_plain_git.py BENCH DIR [RUNS]")
    bench, dir = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 5
    repos = repos_of(dir)
    # The window comes from the bench's own report.
    first = run_bench(bench, dir)
    since, until = whole_seconds(first["since"]), whole_seconds(first["until"])
    ratios = []
    for i in range(runs):
        load = os.getloadavg()[0]
        if i % 2 == 0:
            got = run_bench(bench, dir)
            plain, plain_cpu = run_plain(repos, since, until)
        else:
            plain, plain_cpu = run_plain(repos, since, until)
            got = run_bench(bench, dir)
        git = got["gitSeconds"]
        ratios.append(git / plain)
        print(f"run {i + 1}: bench {got['seconds']:.3f} s (git phase {git:.3f} s, git CPU {got.get('gitCpuSeconds', 0):.2f} s, "
              f"own CPU {got.get('cpuSeconds', 0):.2f} s), plain git {plain:.3f} s (git CPU {plain_cpu:.2f} s), "
              f"ratio {git / plain:.3f}, load {load:.1f}", flush=True)
    print(json.dumps({"runs": runs, "medianRatio": round(statistics.median(ratios), 3),
                      "minRatio": round(min(ratios), 3), "maxRatio": round(max(ratios), 3),
                      "load": os.getloadavg()[0]}))


if __name__ == "__main__":
    main()
