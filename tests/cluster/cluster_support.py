"""Shared parts of the cluster tests: skipping, a corpus of short utterances cut from the bundled
recording, and comparing output trees."""

import filecmp
import os
import sys
import wave
from pathlib import Path

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIP)


def read_speech(path):
    """The 16-bit mono samples of a WAV file, as bytes, and its rate."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise ValueError(f"{path}: expected 16-bit mono PCM")
        return w.readframes(w.getnframes()), w.getframerate()


def write_wav(path, frames, rate):
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


def make_corpus(root, speech, speakers, per_speaker):
    """speakers x per_speaker utterances of 0.3 to 2.3 s cut from `speech` at varying offsets, in one
    folder per speaker; every fifth file is labelled 22050 Hz and every seventh 8000 Hz, so that
    rates and lengths differ. Returns the files sorted the way `korvel -r` sorts them."""
    samples, rate = read_speech(speech)
    count = len(samples) // 2
    files = []
    for s in range(speakers):
        for u in range(per_speaker):
            i = s * per_speaker + u
            length = int(rate * (0.3 + (i * 37 % 101) / 50.0))
            offset = (i * 7919) % (count - length)
            label = 22050 if i % 5 == 0 else 8000 if i % 7 == 0 else rate
            path = root / f"spk{s + 1:02d}" / f"utt{u + 1:03d}.wav"
            write_wav(path, samples[2 * offset : 2 * (offset + length)], label)
            files.append(path)
    return sorted(files, key=lambda p: os.fsencode(p.relative_to(root)))


def tree(root):
    """Every file below root (hidden ones too), as sorted relative paths."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file() or p.is_symlink())


def compare_trees(expected, actual):
    """A list of differences between two output trees, empty when they hold the same files with the
    same bytes."""
    problems = []
    want, have = tree(expected), tree(actual)
    missing = sorted(set(want) - set(have))
    extra = sorted(set(have) - set(want))
    if missing:
        problems.append(f"{len(missing)} outputs missing, e.g. {missing[:5]}")
    if extra:
        problems.append(f"{len(extra)} unexpected files (partial or temporary?), e.g. {extra[:5]}")
    differing = [f for f in sorted(set(want) & set(have))
                 if not filecmp.cmp(Path(expected) / f, Path(actual) / f, shallow=False)]
    if differing:
        problems.append(f"{len(differing)} outputs differ from the single-machine run, e.g. {differing[:5]}")
    return problems
