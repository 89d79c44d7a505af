"""The standard mix's overlays done with pydub, for bench_mix to compare against.

Reads the decoded soundtrack and the clip list bench_mix wrote, places each clip by the same
rule (inside its pause, leaving the placement buffer; overlaps skipped), matches its level to
the ten seconds of soundtrack around it and overlays it. Prints the seconds spent reading the
WAV, the seconds spent mixing, and the peak memory in MiB.

Usage: reference_mix.py SOUNDTRACK.wav CLIPS.json VOLUME_RATIO PLACEMENT_BUFFER_MS [COUNT]

With COUNT, only the first COUNT clips are overlaid (each of pydub's overlays copies the whole
track, so its time per clip does not depend on how many there are); the figures printed are
then for those clips only.
"""
import json
import math
import resource
import sys
import time

from pydub import AudioSegment


def main():
    soundtrack, clips_json, ratio, buffer_ms = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    with open(clips_json) as f:
        clips = sorted(json.load(f), key=lambda c: c["entry"]["gap_start_ms"])
    if len(sys.argv) > 5:
        clips = clips[:int(sys.argv[5])]

    start = time.monotonic()
    track = AudioSegment.from_wav(soundtrack)
    read_s = time.monotonic() - start

    start = time.monotonic()
    last_end = -1
    for clip in clips:
        entry = clip["entry"]
        length = clip["duration_ms"]
        position = max(entry["gap_start_ms"],
                       min(entry["timestamp_ms"], entry["gap_end_ms"] - length - buffer_ms))
        if position < last_end:
            continue
        spoken = AudioSegment.from_wav(clip["wav_path"])
        around = track[max(0, position - 5000):min(len(track), position + 5000)].dBFS
        if around > -60 and math.isfinite(spoken.dBFS):
            spoken = spoken.apply_gain(around + 20 * math.log10(ratio) - spoken.dBFS)
        track = track.overlay(spoken, position=position)
        last_end = position + length
    mix_s = time.monotonic() - start

    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{read_s:.3f} {mix_s:.3f} {peak_mib:.1f} {len(clips)}")


if __name__ == "__main__":
    main()
