#!/usr/bin/env python3
"""The folders of src/ as floors drawn from their includes.

An arrow runs from folder A to folder B when a file in A includes "B/...". A folder's
floor is one above the highest floor it reaches (a folder that includes no other is on
floor 0), so every arrow runs down. Arrows that close a loop have no floor to run down
to: they are printed with the includes that draw them, and the exit status is 1.

  tools/include_floors.py [SRC] [--arrows]
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"/]+)/[^"]+"')


def read_arrows(src):
    arrows = collections.defaultdict(lambda: collections.defaultdict(list))
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        for where, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(where, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != folder and m.group(1) in folders:
                            arrows[folder][m.group(1)].append(os.path.relpath(path, src) + " -> " + line.split('"')[1])
    return folders, arrows


def loops(folders, arrows):
    """The strongly connected groups of more than one folder (Tarjan, without recursion)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    for start in folders:
        if start in index:
            continue
        work = [(start, iter(sorted(arrows[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, targets = work[-1]
            step = next(targets, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(arrows[step]))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


def floors(folders, arrows):
    floor = {}

    def of(folder):
        if folder not in floor:
            floor[folder] = 1 + max((of(t) for t in arrows[folder]), default=-1)
        return floor[folder]

    for folder in folders:
        of(folder)
    return floor


def main(argv):
    src = next((a for a in argv if not a.startswith("--")), "src")
    folders, arrows = read_arrows(src)
    groups = loops(folders, arrows)
    if groups:
        for group in groups:
            print("a loop through " + ", ".join(group) + ":")
            for a in group:
                for b in sorted(arrows[a]):
                    if b in group:
                        for include in arrows[a][b]:
                            print("  " + include)
        return 1
    floor = floors(folders, arrows)
    count = sum(len(t) for t in arrows.values())
    print(f"{len(folders)} folders on {max(floor.values()) + 1} floors, {count} arrows, every one running down")
    for level in range(max(floor.values()), -1, -1):
        here = [f for f in folders if floor[f] == level]
        if "--arrows" in argv:
            for f in here:
                print(f"{level:2} {f} -> {' '.join(sorted(arrows[f]))}")
        else:
            print(f"{level:2} {' '.join(here)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
