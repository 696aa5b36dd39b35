#!/usr/bin/env python3
"""Interleaved timing of a few commands: every round runs each command once,
in an order that rotates from round to round, so a busy neighbour or a
frequency change hits all of them alike. Prints the median wall-clock and CPU
time of each and writes them as JSON for the calling bench to compare.

Usage: interleave.py [--runs N] [--warmup N] [--json FILE] [--prepare 'shell text']
                     --cmd NAME 'VAR=value... program args' [--cmd ...]

A command is split like a shell word list; leading VAR=value words set its
environment over the runner's own (no shell, no `env` process in between).
Standard output and error go to /dev/null; standard input is /dev/null.
With --prepare, that shell text runs (untimed) before every run of every
command: a fresh home, say.
"""
import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import time


def parse_command(text):
    words = shlex.split(text)
    env = dict(os.environ)
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    if not words:
        sys.exit(f"no program in {text!r}")
    return words, env


def run_once(argv, env, devnull):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    return wall / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3, os.waitstatus_to_exitcode(status)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=150)
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--json")
    p.add_argument("--prepare")
    p.add_argument("--cmd", nargs=2, action="append", metavar=("NAME", "COMMAND"), required=True)
    a = p.parse_args()

    commands = [(name, *parse_command(text)) for name, text in a.cmd]
    devnull = os.open(os.devnull, os.O_RDWR)
    walls = {name: [] for name, _, _ in commands}
    cpus = {name: [] for name, _, _ in commands}
    codes = {}
    for r in range(a.warmup + a.runs):
        shift = r % len(commands)
        for name, argv, env in commands[shift:] + commands[:shift]:
            if a.prepare:
                subprocess.run(["/bin/bash", "-c", a.prepare], check=True)
            wall, cpu, code = run_once(argv, env, devnull)
            codes.setdefault(name, code)
            if r >= a.warmup:
                walls[name].append(wall)
                cpus[name].append(cpu)

    result = {}
    width = max(len(name) for name, _, _ in commands)
    print(f"{'':{width}}  median ms   p25-p75 ms      CPU ms  exit   ({a.runs} interleaved rounds)")
    for name, _, _ in commands:
        w = sorted(walls[name])
        q = statistics.quantiles(w, n=4)
        med, cpu = statistics.median(w), statistics.median(cpus[name])
        result[name] = {"median_ms": med, "p25_ms": q[0], "p75_ms": q[2], "cpu_ms": cpu,
                        "exit": codes[name]}
        print(f"{name:{width}}  {med:9.2f}  {q[0]:6.2f}-{q[2]:<6.2f}  {cpu:9.2f}  {codes[name]:4}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
