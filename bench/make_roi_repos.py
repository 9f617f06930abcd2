#!/usr/bin/env python3
"""Makes the input of `pellomar-bench roi DIR`, once.

DIR/repos/p00 .. p39: 40 repositories made with git fast-import, 20,000
commits each from 2021-01-01 to 2024-12-31, one to three text files a commit,
committer date equal to author date. One 2024 commit of p07 has a single-line
subject of 70 KiB.

DIR/sessions.jsonl: 10,000 sessions in 2024, one JSON object a line, over 42
project paths: 30 repository roots, 10 folders inside the other repositories,
2 folders outside any. 1 % carry no tokens, some have no end.

DIR must not lie inside a git repository: the two outside folders would
otherwise find it.
"""
import json
import os
import random
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

REPOS = 40
COMMITS = 20000
SESSIONS = 10000
START = 1609459200  # 2021-01-01T00:00:00Z
END = 1735689599    # 2024-12-31T23:59:59Z
Y2024 = 1704067200
FILES = 60
LONG_REPO = 7
LONG_SUBJECT = "x" * (70 * 1024)


def blob(rng):
    lines = [f"line {rng.randrange(10**9)} {'w' * rng.randrange(1, 30)}" for _ in range(rng.randrange(3, 25))]
    return ("\n".join(lines) + "\n").encode()


def data(payload):
    return b"data %d\n" % len(payload) + payload + b"\n"


def make_repo(args):
    root, index = args
    path = os.path.join(root, "repos", "p%02d" % index)
    os.makedirs(path, exist_ok=True)
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True)
    rng = random.Random(1000 + index)
    env = dict(os.environ)
    # glibc trims the heap after every large free; fast-import then spends minutes in brk.
    env["MALLOC_TOP_PAD_"] = "268435456"
    proc = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=path, stdin=subprocess.PIPE, env=env)
    step = (END - START) / COMMITS
    long_at = None
    if index == LONG_REPO:
        long_at = next(i for i in range(COMMITS) if START + int(i * step) >= Y2024 + 86400 * 100)
    out = proc.stdin
    for i in range(COMMITS):
        when = START + int(i * step)
        subject = LONG_SUBJECT if i == long_at else f"change {i} of p{index:02d}"
        parts = [b"commit refs/heads/main\n", b"mark :%d\n" % (i + 1),
                 b"author Bench <bench@example.com> %d +0000\n" % when,
                 b"committer Bench <bench@example.com> %d +0000\n" % when,
                 data(subject.encode())]
        if i > 0:
            parts.append(b"from :%d\n" % i)
        for f in rng.sample(range(FILES), rng.randrange(1, 4)):
            parts.append(b"M 644 inline src/f%02d.txt\n" % f)
            parts.append(data(blob(rng)))
        out.write(b"".join(parts))
    out.close()
    if proc.wait() != 0:
        raise SystemExit(f"fast-import failed in {path}")
    # A working tree, so that the folders inside the repository exist.
    subprocess.run(["git", "-C", path, "checkout", "-q", "-f", "main"], check=True)
    return path


def project_paths(root):
    repos = [os.path.join(root, "repos", "p%02d" % i) for i in range(REPOS)]
    paths = repos[:30]
    paths += [os.path.join(r, "src") for r in repos[30:]]
    for name in ("outside-a", "outside-b"):
        d = os.path.join(root, "outside", name)
        os.makedirs(d, exist_ok=True)
        paths.append(d)
    return paths


def rfc3339(t):
    import datetime
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def make_sessions(root):
    rng = random.Random(42)
    paths = project_paths(root)
    tools = ["", "", "", "cursor", "openai-codex", "aider", "cline"]
    models = ["claude-opus-4-6", "claude-sonnet-4-5", "gpt-4o", "claude-haiku-4-5"]
    with open(os.path.join(root, "sessions.jsonl"), "w") as f:
        for i in range(SESSIONS):
            p = paths[rng.randrange(len(paths))]
            start = Y2024 + rng.randrange(366 * 86400 - 4 * 3600)
            s = {"id": f"roi-{i}", "provider": tools[rng.randrange(len(tools))], "project": os.path.basename(p),
                 "projectPath": p, "model": models[rng.randrange(len(models))], "startTime": rfc3339(start)}
            if rng.random() >= 0.03:
                s["endTime"] = rfc3339(start + rng.randrange(5 * 60, 3 * 3600))
            if rng.random() < 0.01:
                s.update(input=0, output=0, cacheRead=0, cacheCreate=0)
            else:
                s.update(input=rng.randrange(1000, 300000), output=rng.randrange(100, 50000),
                         cacheRead=rng.randrange(0, 3000000), cacheCreate=rng.randrange(0, 300000))
            f.write(json.dumps(s) + "\n")


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_roi_repos.py DIR")
    root = os.path.abspath(sys.argv[1])
    os.makedirs(root, exist_ok=True)
    with ProcessPoolExecutor(max_workers=4) as pool:
        for path in pool.map(make_repo, [(root, i) for i in range(REPOS)]):
            print(path, flush=True)
    project_paths(root)
    make_sessions(root)


if __name__ == "__main__":
    main()
