#!/usr/bin/env python3
"""Writes Codex CLI rollout logs in the layout the CLI uses today, for
pellomar-bench codex. Usage: make_codex_rollouts.py OUT_DIR [--mb N] [--seed S]

OUT_DIR/sessions/YYYY/MM/DD/rollout-<time>-<uuid>.jsonl, each file one
session: session_meta, then turns of turn_context, user and assistant
messages, reasoning, tool calls and outputs, and cumulative token_count
snapshots, written compact (no spaces) like the CLI does."""
import argparse
import base64
import datetime as dt
import json
import os
import random
import uuid

WORDS = ("the function returns a value when the input is valid and otherwise raises "
         "an error so we need to check the caller before changing the signature of "
         "this module because tests depend on it — naïve café résumé 日本語 ✓").split()


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def code_block(rng, n_lines):
    lines = []
    for i in range(n_lines):
        indent = "    " * rng.randint(0, 3)
        lines.append(f'{indent}if (x{i} != "{rng.choice(WORDS)}") {{ return f(x{i}, \'{i}\'); }}\t// {text(rng, 4)}')
    return "\n".join(lines)


def dump(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Rollout:
    def __init__(self, rng, start):
        self.rng = rng
        self.t = start
        self.lines = []
        self.usage = {"input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0,
                      "reasoning_output_tokens": 0, "total_tokens": 0}

    def ts(self):
        self.t += dt.timedelta(milliseconds=self.rng.randint(5, 4000))
        return self.t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{self.t.microsecond // 1000:03d}Z"

    def add(self, typ, payload):
        self.lines.append(dump({"timestamp": self.ts(), "type": typ, "payload": payload}))

    def token_count(self, last_in, last_cached, last_out, last_reason):
        u = self.usage
        u["input_tokens"] += last_in
        u["cached_input_tokens"] += last_cached
        u["output_tokens"] += last_out
        u["reasoning_output_tokens"] += last_reason
        u["total_tokens"] = u["input_tokens"] + u["output_tokens"]
        last = {"input_tokens": last_in, "cached_input_tokens": last_cached, "output_tokens": last_out,
                "reasoning_output_tokens": last_reason, "total_tokens": last_in + last_out}
        self.add("event_msg", {"type": "token_count",
                               "info": {"total_token_usage": dict(u), "last_token_usage": last,
                                        "model_context_window": 272000},
                               "rate_limits": {"primary": {"used_percent": self.rng.random() * 100,
                                                           "window_minutes": 300, "resets_in_seconds": 9000},
                                               "secondary": {"used_percent": self.rng.random() * 100,
                                                             "window_minutes": 10080,
                                                             "resets_in_seconds": 500000}}})


def make_session(rng, start, turns):
    r = Rollout(rng, start)
    sid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    project = rng.choice(["api-server", "web", "infra", "pellets", "docs"])
    cwd = f"/home/dev/src/{project}"
    r.add("session_meta", {"id": sid, "timestamp": r.ts(), "cwd": cwd, "originator": "codex_cli_rs",
                           "cli_version": "0.46.0", "instructions": None, "source": "cli",
                           "model_provider": "openai",
                           "git": {"commit_hash": "%040x" % rng.getrandbits(160), "branch": "main",
                                   "repository_url": f"git@example.com:dev/{project}.git"}})
    # The first user item carries the agent instructions and the environment.
    r.add("response_item", {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "<user_instructions>\n" + text(rng, 900) + "\n</user_instructions>"}]})
    r.add("response_item", {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": f"<environment_context>\n  <cwd>{cwd}</cwd>\n  <approval_policy>on-request"
                                       f"</approval_policy>\n  <sandbox_mode>workspace-write</sandbox_mode>\n"
                                       f"  <network_access>restricted</network_access>\n  <shell>bash</shell>\n"
                                       f"</environment_context>"}]})
    r.add("event_msg", {"type": "token_count", "info": None, "rate_limits": None})
    context = 9000
    for _ in range(turns):
        r.add("turn_context", {"cwd": cwd, "approval_policy": "on-request",
                               "sandbox_policy": {"mode": "workspace-write", "network_access": False,
                                                  "exclude_tmpdir_env_var": False, "exclude_slash_tmp": False},
                               "model": rng.choice(["gpt-5-codex", "gpt-5-codex", "gpt-5"]), "effort": "medium",
                               "summary": "auto"})
        prompt = text(rng, rng.randint(10, 120))
        r.add("response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]})
        r.add("event_msg", {"type": "user_message", "message": prompt, "kind": "plain", "images": []})
        for _ in range(rng.randint(2, 9)):
            summary = text(rng, rng.randint(8, 40))
            r.add("event_msg", {"type": "agent_reasoning", "text": summary})
            enc = base64.b64encode(rng.randbytes(rng.randint(600, 5000))).decode()
            r.add("response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": summary}],
                                    "content": None, "encrypted_content": enc})
            call_id = "call_" + base64.b32encode(rng.randbytes(15)).decode().lower()
            cmd = rng.choice([["bash", "-lc", "rg -n \"TODO\" src"], ["bash", "-lc", "sed -n '1,200p' src/main.rs"],
                              ["bash", "-lc", "cargo test -q"], ["bash", "-lc", "git diff --stat"]])
            r.add("response_item", {"type": "function_call", "name": "shell",
                                    "arguments": dump({"command": cmd, "workdir": cwd, "timeout_ms": 120000}),
                                    "call_id": call_id})
            out = code_block(rng, rng.randint(3, 160))
            r.add("event_msg", {"type": "exec_command_end", "call_id": call_id, "stdout": out, "stderr": "",
                                "aggregated_output": out, "exit_code": 0,
                                "duration": {"secs": rng.randint(0, 9), "nanos": rng.randint(0, 999999999)},
                                "formatted_output": out})
            r.add("response_item", {"type": "function_call_output", "call_id": call_id,
                                    "output": dump({"output": out, "metadata": {"exit_code": 0,
                                                                                 "duration_seconds": 0.4}})})
            grow = len(out) // 4 + 200
            cached = int(context * rng.uniform(0.6, 0.95))
            context += grow
            reason = rng.randint(0, 600)
            r.token_count(context, cached, reason + rng.randint(20, 400), reason)
        answer = text(rng, rng.randint(20, 300))
        r.add("event_msg", {"type": "agent_message", "message": answer})
        r.add("response_item", {"type": "message", "role": "assistant",
                                "content": [{"type": "output_text", "text": answer}]})
        cached = int(context * 0.9)
        r.token_count(context, cached, rng.randint(50, 900), 0)
        # The CLI repeats the last snapshot when a turn ends.
        r.lines.append(r.lines[-1])
    return sid, r.lines, r.t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--mb", type=float, default=1024)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    target = int(args.mb * 1024 * 1024)
    written = 0
    files = 0
    t = dt.datetime(2025, 9, 1, 8, 0, 0, tzinfo=dt.timezone.utc)
    while written < target:
        t += dt.timedelta(minutes=rng.randint(10, 600))
        sid, lines, _ = make_session(rng, t, rng.randint(3, 40))
        folder = os.path.join(args.out, "sessions", t.strftime("%Y"), t.strftime("%m"), t.strftime("%d"))
        os.makedirs(folder, exist_ok=True)
        name = f"rollout-{t.strftime('%Y-%m-%dT%H-%M-%S')}-{sid}.jsonl"
        data = ("\n".join(lines) + "\n").encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        written += len(data)
        files += 1
    print(f"wrote {files} files, {written / 1048576:.1f} MiB")


if __name__ == "__main__":
    main()
