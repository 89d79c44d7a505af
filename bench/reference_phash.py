#!/usr/bin/python3
"""The common DCT pHash as Debian's Pillow and SciPy compute it: the reference that Elvora's
own hash is checked against. Prints "<path> <16 hex digits>" per image, then on standard error
the frames per second of the hashing alone.

Usage: /usr/bin/python3 bench/reference_phash.py IMAGE...
(needs python3-pil, python3-scipy and python3-numpy)
"""
import sys
import time

import numpy
from PIL import Image
from scipy.fftpack import dct


def phash(path):
    pixels = numpy.asarray(Image.open(path).convert("L").resize((32, 32), Image.LANCZOS))
    coefficients = dct(dct(pixels, axis=0), axis=1)[:8, :8]
    bits = (coefficients > numpy.median(coefficients)).flatten()
    return "%016x" % int("".join("1" if bit else "0" for bit in bits), 2)


def main(paths):
    start = time.perf_counter()
    results = [(path, phash(path)) for path in paths]
    elapsed = time.perf_counter() - start
    for path, value in results:
        print(path, value)
    if elapsed > 0:
        print("reference: %.1f frames/s" % (len(paths) / elapsed), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
