"""Korvel's analyses mapped over many audio files on a Dask cluster, one task per file.

Each task reads one file, runs the Python package ``korvel`` on it and writes its outputs into an
output folder, each under a hidden temporary name first and renamed when complete, as the ``korvel``
tool does. The F0 files are byte for byte those of ``korvel f0 -o OUT`` (tsv or csv, with or without
``--stats``); the spectral envelope and the band aperiodicity of the same frames are written as numpy
arrays (``.npy``).

    from dask.distributed import Client
    import korvel_dask

    client = Client("tcp://scheduler:8786")          # or Client(LocalCluster(...))
    files = korvel_dask.find_audio("corpus")
    results = korvel_dask.map_files(client, files, "out", root="corpus",
                                    analyses=("f0", "envelope", "aperiodicity"), skip_existing=True)
    korvel_dask.raise_on_failures(results)

or from a shell: ``python3 korvel_dask.py --scheduler tcp://scheduler:8786 -r corpus -o out``
(``--workers N`` starts a LocalCluster instead).

Output names follow the tool: a file found below ``root`` keeps its path below it
(``corpus/spk1/a.wav`` -> ``out/spk1/a.tsv``), any other file keeps its name only; the envelope of
``a.wav`` is ``a.envelope.npy`` (frames x bins, linear power) and its aperiodicity
``a.aperiodicity.npy`` (frames x bins, the same transform length).

The workers need numpy, soundfile and korvel importable (Debian: python3-korvel python3-soundfile),
but not this file: its functions are sent to them by value.
"""

import argparse
import io
import math
import os
import sys
import tempfile
from decimal import Decimal
from pathlib import Path

ANALYSES = ("f0", "envelope", "aperiodicity")
FORMATS = ("tsv", "csv")
# The extensions the tool takes in a directory walk (formats libsndfile reads).
AUDIO_EXTENSIONS = frozenset(
    "aif aifc aiff au avr caf flac htk iff m1a mat mp2 mp3 mpc nist oga ogg opus paf pvf rf64 sd2 sds sf "
    "snd sph voc w64 wav wave wve".split())
TEMPORARY_MARK = ".korvel-tmp-"


# ---------------------------------------------------------------------------------------------------
# Finding files and naming outputs (on the client)

def find_audio(root):
    """The audio files below ``root`` in the order ``korvel -r`` takes them: hidden files and folders
    skipped, symbolic links to folders not followed, sorted by path (byte order)."""
    root = Path(root)
    found = []

    def walk(relative):
        with os.scandir(root / relative) as entries:
            for entry in entries:
                if entry.name.startswith("."):
                    continue
                if entry.is_dir(follow_symlinks=False):
                    walk(relative / entry.name)
                elif entry.is_file() and entry.name.rpartition(".")[2].lower() in AUDIO_EXTENSIONS and "." in entry.name:
                    found.append(relative / entry.name)

    walk(Path())
    found.sort(key=os.fsencode)
    return [root / relative for relative in found]


def output_stem(path, root=None):
    """The output path without extension, relative to the output folder."""
    path = Path(path)
    if root is not None:
        try:
            return path.relative_to(root).with_suffix("")
        except ValueError:
            pass
    return Path(path.name).with_suffix("")


def output_names(stem, analyses, format):
    names = {}
    for analysis in analyses:
        if analysis == "f0":
            names[analysis] = stem.with_name(stem.name + "." + format)
        else:
            names[analysis] = stem.with_name(stem.name + f".{analysis}.npy")
    return names


# ---------------------------------------------------------------------------------------------------
# One file (on a worker)

def format_number(value):
    """A double in the shortest form that reads back to the same value, fixed or scientific
    notation, whichever is shorter (fixed on a tie): the tool's number format."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "-inf" if value < 0 else "inf"
    if value == 0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    negative, digits, exponent = Decimal(repr(value)).as_tuple()
    digits = "".join(map(str, digits)).lstrip("0")
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    digits = stripped
    sign = "-" if negative else ""
    if exponent >= 0:
        fixed = str(int(abs(value)))  # an integer in fixed notation is printed exactly
    elif -exponent < len(digits):
        fixed = digits[:exponent] + "." + digits[exponent:]
    else:
        fixed = "0." + "0" * (-exponent - len(digits)) + digits
    power = exponent + len(digits) - 1
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + f"e{'-' if power < 0 else '+'}{abs(power):02d}"
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def frame_time(index):
    """Frame `index` of the 5 ms grid in seconds, as the tool prints it: the exact decimal, fixed
    notation, no trailing zeros ("0", "0.005", "12.34")."""
    whole, thousandths = divmod(5 * index, 1000)
    return str(whole) + (f".{thousandths:03d}".rstrip("0") if thousandths else "")


def contour_text(times, f0, format, stats):
    import korvel

    sep = "," if format == "csv" else "\t"
    # The record of the options the file was made with, as `korvel f0 -o` writes it first.
    lines = [f"# options{sep}f0" + (" --stats" if stats else "")]
    if stats:
        voiced = any(v != 0.0 for v in f0.tolist())
        mean = korvel.Analysis.mean(f0)
        # No voiced frame: the statistics are empty fields, not 0.
        lines.append(f"# mean{sep}" + (format_number(mean) if voiced else ""))
        lines.append(f"# skewness{sep}" + (format_number(korvel.Analysis.skewness(f0, mean)) if voiced else ""))
    lines.append(f"time{sep}f0")
    lines.extend(f"{frame_time(i)}{sep}{format_number(v)}" for i, v in enumerate(f0.tolist()))
    return ("\n".join(lines) + "\n").encode()


def read_samples(path, channel=None):
    """Samples as the tool reads them: 16-bit PCM as int16, every other encoding as float32; a file
    with several channels needs ``channel`` (from 1)."""
    import soundfile

    info = soundfile.info(str(path))
    dtype = "int16" if info.subtype == "PCM_16" else "float32"
    samples, fs = soundfile.read(str(path), dtype=dtype, always_2d=True)
    if samples.shape[1] > 1 and channel is None:
        raise ValueError(f"has {samples.shape[1]} channels; pick one with channel=1..{samples.shape[1]}")
    column = 0 if channel is None else channel - 1
    if not 0 <= column < samples.shape[1]:
        raise ValueError(f"has {samples.shape[1]} channels; channel {channel} does not exist")
    if not 1000 <= fs <= 1000000:
        raise ValueError(f"sampling rate {fs} Hz is outside the supported range 1000 to 1000000 Hz")
    return samples[:, column].copy(), fs


def write_atomically(path, data):
    """Writes `data` to a hidden temporary file beside `path`, flushes it to disk and renames it into
    place: `path` holds either nothing or the complete data."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix=f".{path.name}{TEMPORARY_MARK}", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), 0o666 & ~_umask())
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _umask():
    """The process' file mode mask, read without changing it (other threads may be creating files)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def npy_bytes(array):
    import numpy

    buffer = io.BytesIO()
    numpy.save(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def analyse_file(path, outputs, format="tsv", stats=False, skip_existing=False, channel=None):
    """Runs on a worker: the analyses named by `outputs` ({analysis: output path}) of one file.
    Returns a result record instead of raising, so that one bad file does not stop the others."""
    import korvel

    result = {"file": str(path), "status": "done", "error": None, "outputs": [str(p) for p in outputs.values()]}
    if skip_existing and all(Path(p).exists() for p in outputs.values()):
        result["status"] = "skipped"
        return result
    try:
        samples, fs = read_samples(path, channel)
        times, f0 = korvel.f0(samples, fs)
        data = {}
        if "f0" in outputs:
            data["f0"] = contour_text(times, f0, format, stats)
        if "envelope" in outputs:
            data["envelope"] = npy_bytes(korvel.cheaptrick(samples, fs, times, f0))
        if "aperiodicity" in outputs:
            fft_size = korvel.cheaptrick_fft_size(fs)
            data["aperiodicity"] = npy_bytes(korvel.d4c(samples, fs, times, f0, fft_size=fft_size))
        for analysis, content in data.items():
            write_atomically(Path(outputs[analysis]), content)
        result["duration"] = len(samples) / fs
    except Exception as error:  # reported per file, like the tool's failures
        result["status"] = "failed"
        result["error"] = f"{type(error).__name__}: {error}"
    return result


# ---------------------------------------------------------------------------------------------------
# Many files (on the client)

def map_files(client, files, out_dir, *, root=None, analyses=("f0",), format="tsv", stats=False,
              skip_existing=False, channel=None):
    """Analyses every file of `files` on the cluster of `client` and writes the outputs below
    `out_dir`. Returns one result per file, in the order of `files`: a dict with ``file``,
    ``status`` ("done", "skipped" or "failed"), ``error`` (the reason of a failure) and ``outputs``.

    analyses: any of "f0", "envelope", "aperiodicity". format: "tsv" or "csv" for the F0 files;
    stats: add the mean and skewness lines (``korvel f0 --stats``). skip_existing: leave files whose
    outputs all exist (resume). Two files that would get the same outputs are refused (the later one
    fails), as the tool does."""
    named = [(path, output_stem(path, root)) for path in files]
    return _map_named(client, named, out_dir, analyses=analyses, format=format, stats=stats,
                      skip_existing=skip_existing, channel=channel)


def _map_named(client, named, out_dir, *, analyses, format, stats, skip_existing, channel):
    """map_files over (file, output stem) pairs."""
    analyses = tuple(analyses)
    if not analyses or any(a not in ANALYSES for a in analyses):
        raise ValueError(f"analyses must be some of {ANALYSES}, not {analyses}")
    if format not in FORMATS:
        raise ValueError(f"format must be one of {FORMATS}, not {format!r}")
    out_dir = Path(out_dir)
    results = [None] * len(named)
    jobs = []
    taken = {}
    for index, (path, stem) in enumerate(named):
        names = output_names(stem, analyses, format)
        clash = next((taken[n] for n in names.values() if n in taken), None)
        if clash is not None:
            results[index] = {"file": str(path), "status": "failed", "outputs": [],
                              "error": f"its output would overwrite that of {clash}"}
            continue
        taken.update((n, str(path)) for n in names.values())
        jobs.append((index, str(path), {a: str(out_dir / n) for a, n in names.items()}))

    _send_by_value()
    futures = client.map(analyse_file, [p for _, p, _ in jobs], [o for _, _, o in jobs], format=format, stats=stats,
                         skip_existing=skip_existing, channel=channel, pure=False)
    for (index, _, _), result in zip(jobs, client.gather(futures)):
        results[index] = result
    return results


def raise_on_failures(results):
    failed = [r for r in results if r["status"] == "failed"]
    if failed:
        lines = "\n".join(f"{r['file']}: {r['error']}" for r in failed)
        raise RuntimeError(f"{len(failed)} of {len(results)} files failed:\n{lines}")


def _send_by_value():
    """Lets workers run this module's functions without having the module: cloudpickle sends them
    by value instead of by name."""
    module = sys.modules[__name__]
    if module.__name__ == "__main__":
        return  # pickled by value anyway
    try:
        import cloudpickle

        cloudpickle.register_pickle_by_value(module)
    except (ImportError, AttributeError, ValueError):
        pass  # older cloudpickle: the workers then need this file on their path


def main(argv=None):
    parser = argparse.ArgumentParser(description="Korvel's analyses of many audio files on a Dask cluster.")
    parser.add_argument("files", nargs="+", help="audio files; folders with -r")
    parser.add_argument("-o", "--output", required=True, help="output folder")
    parser.add_argument("-r", "--recursive", action="store_true", help="take the audio files below folders")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=int, help="start a LocalCluster of this many worker processes")
    parser.add_argument("--analyses", default="f0", help="comma-separated: f0, envelope, aperiodicity")
    parser.add_argument("--format", default="tsv", choices=FORMATS)
    parser.add_argument("--stats", action="store_true", help="add the mean and skewness to the F0 files")
    parser.add_argument("--skip-existing", action="store_true", help="leave files whose outputs exist")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    named = []
    for name in args.files:
        if Path(name).is_dir():
            if not args.recursive:
                parser.error(f"{name} is a directory (use -r to analyse the audio files in it)")
            named += [(path, output_stem(path, name)) for path in find_audio(name)]
        else:
            named.append((Path(name), output_stem(name)))

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, host="127.0.0.1",
                                     dashboard_address=None))
    with client:
        results = _map_named(client, named, args.output, analyses=args.analyses.split(","), format=args.format,
                             stats=args.stats, skip_existing=args.skip_existing, channel=None)
    failed = [r for r in results if r["status"] == "failed"]
    for r in failed:
        print(f"korvel_dask: {r['file']}: {r['error']}", file=sys.stderr)
    if failed:
        print(f"korvel_dask: {len(failed)} of {len(results)} files failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
