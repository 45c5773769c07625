#!/usr/bin/env python3
"""Differential check of request decoding: many hand-made and mutated requests,
each answered by the program, against answers recorded from an earlier build.

  request_corpus.py record EXE OUT.jsonl   answers of EXE, one line per case
  request_corpus.py check  EXE OUT.jsonl   fails on the first answer that differs

The cases are generated from a fixed seed, so a recording made by one build can
be checked against another. Error documents and exit codes must match byte for
byte; a solve's success document is compared on its route, cost and effective
settings (its timings vary). Solves are kept tiny, so the whole corpus runs in a few minutes.
"""

import json
import random
import subprocess
import sys

BASE_POINTS = [[0, 0], [3, 0], [3, 4], [0, 4], [1.5, 2]]
BASE_COSTS = [[0, 2, 3, 4], [2, 0, 5, 6], [3, 5, 0, 7], [4, 6, 7, 0]]


def base_requests():
    """Valid requests in several shapes: key orders, array forms, every group."""
    out = []
    out.append({"schema_version": 1, "job_id": "p2", "profile": "fast",
                "problem": {"metric": "EXACT_2D", "points": BASE_POINTS}})
    out.append({"problem": {"points": [[0, 0, 0], [1, 0, 2], [0, 3, 1], [2, 2, 2]],
                            "metric": "EXACT_3D"},
                "profile": "fast", "job_id": "p3", "schema_version": 1})
    out.append({"schema_version": 1, "job_id": "m", "profile": "fast",
                "problem": {"metric": "EXPLICIT", "scale": 2, "costs": BASE_COSTS}})
    out.append({"schema_version": 1, "job_id": "m2", "profile": "fast",
                "problem": {"costs": [[0, 1.5, 2.25], [1.5, 0, 1e0], [2.25, 1.0, 0]],
                            "metric": "EXPLICIT"}})
    out.append({"schema_version": 1, "job_id": "arr", "profile": "fast",
                "problem": ["EXPLICIT", 1, BASE_COSTS]})
    out.append({"schema_version": 1, "job_id": "arr2", "profile": "fast",
                "problem": ["EXACT_2D", BASE_POINTS]})
    out.append({"schema_version": 1, "job_id": "full", "profile": "fast",
                "solver_mode": "kolvane", "candidate_set_type": "DELAUNAY",
                "lkh": {"move_type": 5, "runs": 1, "max_candidates": 5},
                "overrides": {"kolvane": {"runs": 1, "iterations": 2, "acceptance_tolerance": 0.5,
                                          "learning_enabled": True, "beam_width": None},
                              "adapter": {"guidance_width": 4},
                              "candidate_graph": {"wide_width": 6, "narrow_width": 3},
                              "lkh_cooperation": {"seed_search_mode": "two_opt",
                                                  "intensify_search_mode": {"full": None},
                                                  "limits": {"kick_ms": 5, "seed_ms": None}}},
                "runtime": {"seed": 7, "seed_count": 2, "max_seconds": 0.5,
                            "workers": {"run": 1, "batch": "auto", "lkh": 0}},
                "problem": {"metric": "EXACT_2D", "points": BASE_POINTS}})
    out.append({"schema_version": 1, "job_id": "lkharr", "profile": "fast", "lkh": [3, 1],
                "runtime": {"workers": {"lkh": 0}},
                "problem": {"metric": "EXACT_2D", "points": BASE_POINTS}})
    return out


def resolve_requests():
    return [
        {"schema_version": 1, "profile": "fast"},
        {"profile": "balanced", "schema_version": 1,
         "overrides": {"kolvane": {"runs": 2}, "lkh_cooperation": {"limits": {"scout_ms": 3}}},
         "runtime": {"seed": 3, "max_seconds": 1.5, "workers": {"run": "auto"}}},
    ]


# Text-level edits: single characters that matter to JSON.
CHARS = list('"[]{},:-.0123456789eE+tfnu\\ \t\nxa/')
VALUES = ['null', 'true', 'false', '0', '-1', '1.5', '-0', '1e3', '5.0', '1e400', '-1e400',
          '4294967296', '18446744073709551615', '18446744073709551616',
          '-9223372036854775809', '123456789012345678901234567890', '"x"', '""',
          '"\\u00e9\\n\\t\\"q"', '"\\ud83d\\ude00"', '[]', '{}', '[1]', '{"a":1}', '[[]]',
          '"auto"', '"AUTO"', '"kolvane"', '"hybrid_kolvane"', '"EXACT_2D"', '"EXPLICIT"',
          '{"kolvane":null}', '{"full":null}', '{"full":1}', '["full"]', '2147483647.5',
          '0.4', '0.5', '1e-400', '-0.0', '2.5e1', '1E2', '7']
KEYS = ['"schema_version"', '"job_id"', '"problem"', '"profile"', '"metric"', '"points"',
        '"costs"', '"scale"', '"lkh"', '"runtime"', '"overrides"', '"seed"', '"workers"',
        '"kolvane"', '"runs"', '"zzz"', '"aaa"', '"solver_mode"', '"candidate_set_type"',
        '"limits"', '"max_seconds"', '"job\\u005fid"']


def token_spans(text):
    """(start, end) of each scalar token and key of a JSON text."""
    spans = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == '\\' else 1
            spans.append((i, min(j + 1, len(text))))
            i = j + 1
        elif c in '-0123456789tfn':
            j = i
            while j < len(text) and text[j] not in ',]}: \n':
                j += 1
            spans.append((i, j))
            i = j
        else:
            i += 1
    return spans


def mutate(rng, text):
    kind = rng.randrange(12)
    if kind == 0 and text:
        p = rng.randrange(len(text))
        return text[:p] + text[p + 1:]
    if kind == 1:
        p = rng.randrange(len(text) + 1)
        return text[:p] + rng.choice(CHARS) + text[p:]
    if kind == 2 and text:
        p = rng.randrange(len(text))
        return text[:p] + rng.choice(CHARS) + text[p + 1:]
    if kind == 3:
        return text[:rng.randrange(len(text) + 1)]
    spans = token_spans(text)
    if not spans:
        return text
    s, e = rng.choice(spans)
    if kind == 11:
        return text[:s] + rng.choice(KEYS) + text[e:]
    return text[:s] + rng.choice(VALUES) + text[e:]


def special_cases():
    """Hand-made texts: nesting, duplicates, matrix and point faults, white space."""
    cases = []
    head = '{"schema_version":1,"job_id":"s","profile":"fast","problem":'
    for depth in (126, 127, 128, 200):
        cases.append(head + '{"metric":"EXACT_2D","points":' + '[' * depth + ']' * depth + '}}')
        cases.append('{"a":' * depth + '1' + '}' * depth)
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]],'
                 '"metric":"EXACT_3D"}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]},"job_id":"t"}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3]]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,"x"]]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]],"scale":0}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,-1,2],[1,0,3],[2,3,0]]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,null]]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]]},"profile":7}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],2]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]],"x":1}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1e400,2],[1,0,3],[2,3,0]]}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]],'
                 '"scale":9223372036854775808}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]],'
                 '"scale":-9223372036854775808}}')
    cases.append(head + '{"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,0]],"scale":2.0}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0,2],[0,1]]}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1],[0,1]]}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,"a"],[0,1]]}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,[2]],[0,1]]}}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]} , "zz":1}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]}}  x')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]},}')
    cases.append(head + '{"metric":5,"points":[[0,0],[1,0],[0,1]]}}')
    cases.append(head + '{"metric":"exact_2d","points":[[0,0],[1,0],[0,1]]}}')
    cases.append(head + '{"points":[[0,0],[1,0],[0,1]]}}')
    cases.append(head + '[]}')
    cases.append(head + '["EXACT_2D"]}')
    cases.append(head + '["EXPLICIT"]}')
    cases.append(head + '["EXPLICIT",2]}')
    cases.append(head + '["EXPLICIT",2,[[0,1,1],[1,0,1],[1,1,0]],5]}')
    cases.append(head + '[{"a":1},[[0,0],[1,0],[0,1]]]}')
    cases.append(head + '"EXACT_2D"}')
    cases.append(head + 'null}')
    cases.append(head + '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]},"job_id":"\\u0001"}')
    cases.append('{"schema_version":1,"job_id":"s","profile":"fast","problem":'
                 '{"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]},"runtime":{"workers":'
                 '{"run":-1}}}')
    cases.append(' \t\n{"schema_version":1}\n ')
    cases.append('\ufeff{"schema_version":1}')
    cases.append('')
    cases.append('[1,2]')
    cases.append('"text"')
    cases.append('{"a":"\\ud800"}')
    cases.append('{"a":"\\udc00"}')
    cases.append('{"a":"\\ud800\\u0041"}')
    cases.append('{"a":"\\ud800x"}')
    cases.append('{"a":"\\u12"}')
    cases.append('{"a":"\x01"}')
    cases.append('{"a":1,}')
    cases.append('{"a" 1}')
    cases.append('{1:1}')
    cases.append('{"a":01}')
    cases.append('{"a":1.}')
    cases.append('{"a":-}')
    cases.append('{"a":1e}')
    cases.append('{"a":tru}')
    cases.append('{"a":nul')
    cases.append('{"é":1,"schema_version":1}')
    cases.append('{"\\u00e9":1,"\\u00e8":2}')
    return cases


def all_cases():
    rng = random.Random(19)
    cases = []
    for text in special_cases():
        cases.append(("solve-json", text))
        cases.append(("resolve-settings-json", text))
    for req in base_requests():
        text = json.dumps(req)
        cases.append(("solve-json", text))
        compact = json.dumps(req, separators=(",", ":"))
        for _ in range(150):
            t = compact if rng.random() < 0.5 else text
            for _ in range(1 + rng.randrange(3)):
                t = mutate(rng, t)
            cases.append(("solve-json", t))
    for req in resolve_requests():
        text = json.dumps(req)
        cases.append(("resolve-settings-json", text))
        for _ in range(120):
            t = text
            for _ in range(1 + rng.randrange(3)):
                t = mutate(rng, t)
            cases.append(("resolve-settings-json", t))
    return cases


def answer(exe, command, text):
    p = subprocess.run([exe, command], input=text.encode("utf-8", "surrogatepass"),
                       capture_output=True, timeout=120)
    return {"command": command, "exit": p.returncode,
            "out": p.stdout.decode("utf-8", "replace")}


def comparable(command, out):
    """A success document without its timings; anything else as it stands."""
    try:
        doc = json.loads(out)
    except ValueError:
        return out
    if not isinstance(doc, dict) or doc.get("status") != "success":
        return out
    if command == "solve-json":
        return json.dumps({"route_indices": doc["route_indices"], "cost": doc["cost_scaled"],
                           "settings": doc["effective_settings"]}, sort_keys=True)
    return out


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("record", "check"):
        print(__doc__)
        return 2
    mode, exe, path = sys.argv[1:]
    cases = all_cases()
    if mode == "record":
        with open(path, "w") as f:
            for command, text in cases:
                rec = answer(exe, command, text)
                rec["input"] = text
                f.write(json.dumps(rec) + "\n")
        print(f"recorded {len(cases)} cases")
        return 0
    with open(path) as f:
        recorded = [json.loads(line) for line in f]
    if len(recorded) != len(cases):
        print(f"recording holds {len(recorded)} cases, generator {len(cases)}")
        return 1
    bad = 0
    for (command, text), rec in zip(cases, recorded):
        if rec["input"] != text:
            print("generator differs from the recording")
            return 1
        got = answer(exe, command, text)
        if got["exit"] != rec["exit"] or (comparable(command, got["out"]) !=
                                          comparable(command, rec["out"])):
            bad += 1
            if bad <= 10:
                print("DIFF", command, repr(text)[:300])
                print("  was", rec["exit"], rec["out"][:300])
                print("  now", got["exit"], got["out"][:300])
    print(f"{len(cases)} cases, {bad} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
