#!/usr/bin/env python3
"""Makes usage-limit data for pellomar-bench limits, with times relative to
now. Usage: make_limits_data.py DIR [--rollouts N] [--rows N] [--seed S]

DIR/.codex/sessions/YYYY/MM/DD/rollout-<time>-<uuid>.jsonl: empty rollouts
spread over the last 365 days, each modified at the time in its name.
DIR/.cursor/ai-tracking/ai-code-tracking.db: rows of ai_code_hashes whose
createdAt (epoch milliseconds) is spread over the same year, a tenth of them
in the last week."""
import argparse
import datetime as dt
import os
import random
import sqlite3
import uuid

DAY = 86400


def make_rollouts(root, n, rng, now):
    for _ in range(n):
        t = now - rng.uniform(0, 365 * DAY)
        when = dt.datetime.fromtimestamp(t)
        folder = os.path.join(root, when.strftime("%Y"), when.strftime("%m"), when.strftime("%d"))
        os.makedirs(folder, exist_ok=True)
        name = f"rollout-{when.strftime('%Y-%m-%dT%H-%M-%S')}-{uuid.UUID(int=rng.getrandbits(128))}.jsonl"
        path = os.path.join(folder, name)
        open(path, "w").close()
        os.utime(path, (t, t))


def make_cursor_db(path, n, rng, now):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE ai_code_hashes (hash TEXT PRIMARY KEY, source TEXT, fileExtension TEXT, "
               "fileName TEXT, requestId TEXT, conversationId TEXT, timestamp INTEGER, createdAt INTEGER, "
               "model TEXT)")
    exts = [".ts", ".py", ".go", ".rs", ".cpp", ".md"]
    models = ["claude-4-sonnet", "gpt-5", "cursor-small", None]

    def rows():
        for i in range(n):
            span = 7 * DAY if rng.random() < 0.1 else 365 * DAY
            ms = int((now - rng.uniform(0, span)) * 1000)
            ext = rng.choice(exts)
            yield (f"{rng.getrandbits(128):032x}", rng.choice(["composer", "tab"]), ext, f"src/file{i % 500}{ext}",
                   str(uuid.UUID(int=rng.getrandbits(128))), str(uuid.UUID(int=rng.getrandbits(128))), ms, ms,
                   rng.choice(models))

    db.executemany("INSERT INTO ai_code_hashes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows())
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--rollouts", type=int, default=20000)
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    now = dt.datetime.now().timestamp()
    make_rollouts(os.path.join(args.dir, ".codex", "sessions"), args.rollouts, rng, now)
    make_cursor_db(os.path.join(args.dir, ".cursor", "ai-tracking", "ai-code-tracking.db"), args.rows, rng, now)
    print(f"{args.rollouts} rollouts and {args.rows} tracking rows under {args.dir}")


if __name__ == "__main__":
    main()
