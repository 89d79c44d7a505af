#!/usr/bin/python3
"""A stand-in for macOS's `say` in tests: it records its arguments and writes a real WAV file.

  say -v ?                                      prints the listing in $FAKE_SAY_LISTING
  say -v VOICE -o FILE --data-format=LEI16@RATE -- TEXT
      writes FILE: 16-bit mono PCM at RATE, 300 ms per word, or the length in milliseconds
      that $FAKE_SAY_DURATIONS (a JSON object) gives for exactly this text. A text that is
      "sleep" waits a minute first; a text that is "fail" exits 3 with a message.
Every call appends its arguments as one JSON line to $FAKE_SAY_LOG.
"""
import json
import os
import sys
import time
import wave

args = sys.argv[1:]
log = os.environ.get("FAKE_SAY_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(args) + "\n")

if args == ["-v", "?"]:
    with open(os.environ["FAKE_SAY_LISTING"], encoding="utf-8") as f:
        sys.stdout.write(f.read())
    sys.exit(0)

out = args[args.index("-o") + 1]
rate = int(next(a for a in args if a.startswith("--data-format=LEI16@")).split("@")[1])
text = args[args.index("--") + 1]
if text == "sleep":
    time.sleep(60)
if text == "fail":
    print("say: voice data unavailable", file=sys.stderr)
    sys.exit(3)

durations = {}
if os.environ.get("FAKE_SAY_DURATIONS"):
    with open(os.environ["FAKE_SAY_DURATIONS"], encoding="utf-8") as f:
        durations = json.load(f)
ms = float(durations.get(text, 300 * len(text.split())))
with wave.open(out, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(b"\0\0" * round(ms * rate / 1000))
