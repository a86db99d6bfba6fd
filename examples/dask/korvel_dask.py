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
(``--workers N`` starts a LocalCluster instead). The F0 options of the tool (``frame_period=10``,
``f0_floor=60``, ... as keywords; ``--frame-period 10`` and so on in the shell), a channel or a mix of
them (``channel=2``, ``mix=True``) go to every file. A truncated file fails with both lengths, as the
tool refuses it, unless ``allow_truncated=True``.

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


def frame_time(index, frame_period=5.0):
    """Frame `index` of the grid of `frame_period` ms in seconds, as the tool prints it: the exact
    decimal of index times the period as given, fixed notation, no trailing zeros ("0", "0.005",
    "12.34", "0.0099" for frame 3 of 3.3 ms)."""
    seconds = Decimal(repr(float(frame_period))) * index / 1000
    text = f"{seconds.normalize():f}"
    return "0" if seconds == 0 else text


# The F0 options of the tool, in the order its options record gives them, with their defaults.
F0_OPTIONS = (("frame_period", "--frame-period", 5.0), ("f0_floor", "--f0-floor", 71.0),
              ("f0_ceil", "--f0-ceil", 800.0), ("speed", "--speed", 1), ("allowed_range", "--allowed-range", 0.1))


def options_record(f0_options, channel=None, mix=False, allow_truncated=False, stats=False):
    """The record of the options a contour was made with, as `korvel f0 -o` writes it first: the
    command and every option that changes the contour, defaults left out."""
    record = "f0"
    for name, option, default in F0_OPTIONS:
        value = f0_options.get(name, default)
        if value != default:
            record += f" {option} " + (str(value) if name == "speed" else format_number(float(value)))
    if not f0_options.get("refine", True):
        record += " --no-refine"
    if channel is not None:
        record += f" --channel {channel}"
    if mix:
        record += " --mix"
    if allow_truncated:
        record += " --allow-truncated"
    return record + (" --stats" if stats else "")


def contour_text(times, f0, format, stats, record=None, frame_period=5.0):
    import korvel

    sep = "," if format == "csv" else "\t"
    # The record of the options the file was made with, as `korvel f0 -o` writes it first.
    lines = [f"# options{sep}" + (record or options_record({}, stats=stats))]
    if stats:
        voiced = any(v != 0.0 for v in f0.tolist())
        mean = korvel.Analysis.mean(f0)
        # No voiced frame: the statistics are empty fields, not 0.
        lines.append(f"# mean{sep}" + (format_number(mean) if voiced else ""))
        lines.append(f"# skewness{sep}" + (format_number(korvel.Analysis.skewness(f0, mean)) if voiced else ""))
    lines.append(f"time{sep}f0")
    lines.extend(f"{frame_time(i, frame_period)}{sep}{format_number(v)}" for i, v in enumerate(f0.tolist()))
    return ("\n".join(lines) + "\n").encode()


class TruncatedError(ValueError):
    """A file whose audio data end before the length its header gives."""


# What the tool takes for a header's unknown length, and for an MPEG file's delay and padding.
UNKNOWN_LENGTH_MARKER = 0x7FFFF000
MPEG_LENGTH_SLACK = 2 * 1152
UNKNOWN_FRAMES = 2**63 - 1  # libsndfile's length of an Ogg stream without its last page


def _log_lengths(log):
    """The "label : claimed (should be present)" lines of libsndfile's header log."""
    for line in log.splitlines():
        label, colon, value = line.partition(":")
        if not colon or "(should be " not in value:
            continue
        claimed, _, rest = value.partition("(should be ")
        try:
            claimed = int(claimed.strip())
            present = 0 if rest.lstrip().startswith("-") else int(rest.split(")")[0].strip())
        except ValueError:
            continue
        yield label.strip(), claimed, present


def _truncation_in_log(log):
    data = container = None
    for label, claimed, present in _log_lengths(log):
        if claimed <= present or claimed >= UNKNOWN_LENGTH_MARKER:
            continue
        if label in ("data", "Data Size", "SSND"):
            data = data or ("data_bytes", claimed, present)
        else:
            container = container or ("file_bytes", claimed, present)
    return data or container


def _unusable_au_length(log):
    """An AU data size libsndfile cannot use (past 2^31, not the all-ones marker): (claimed, present)."""
    if "\n.snd" not in log and "\ndns." not in log:
        return None
    fields = {}
    for line in log.splitlines():
        label, colon, value = line.partition(":")
        if colon:
            fields.setdefault(label.strip(), value.strip().split(" ")[0])
    try:
        length, offset, size = int(fields["Length"]), int(fields["Data Offset"]), int(fields["Data Size"])
    except (KeyError, ValueError):
        return None
    if size >= -1 or length <= offset:
        return None
    return size & 0xFFFFFFFF, length - offset


def _header_cut(head, size):
    """The header length of an AU, IRCAM or NIST SPHERE file that ends inside its header."""
    header = None
    if head[:4] in (b".snd", b"dns.") and len(head) >= 8:
        header = int.from_bytes(head[4:8], "big" if head[:4] == b".snd" else "little")
    elif len(head) >= 4 and any(0x64A30100 <= int.from_bytes(head[:4], order) <= 0x64A30400
                                and int.from_bytes(head[:4], order) & 0xFF == 0 for order in ("big", "little")):
        header = 1024  # IRCAM
    elif head.startswith(b"NIST_1A\n"):
        try:
            header = int(head[8:head.index(b"\n", 8)])
        except ValueError:
            header = None
    return ("header_bytes", header, size) if header is not None and header > size else None


def _nist_sample_count(head):
    if not head.startswith(b"NIST_1A\n"):
        return None
    for line in head.split(b"end_head")[0].splitlines():
        if line.startswith(b"sample_count -i "):
            try:
                return int(line[16:])
            except ValueError:
                return None
    return None


def _ogg_page_cut(data):
    """Where the last Ogg page ends when the file ends inside it."""
    at = 0
    if data[:4] != b"OggS":
        return None
    while at < len(data):
        if data[at:at + 4] != b"OggS" and len(data) - at >= 4:
            return None
        end = at + 27
        whole_header = len(data) >= end
        if whole_header:
            segments = data[at + 26]
            whole_header = len(data) >= end + segments
            end += segments + sum(data[at + 27:at + 27 + segments])
        if end > len(data):
            return ("ogg_page", end, len(data), not whole_header)
        at = end
    return None


def _shortfall(claim, fs, samples):
    kind, claimed, present = claim[:3]
    at_least = " or later" if claim[3:] == (True,) else ""
    there = f" ({samples / fs:.3f} s)"
    if kind == "data_bytes":
        return f"its header gives {claimed} bytes of audio data, but the file holds {present}{there}"
    if kind == "file_bytes":
        return f"its header gives a file length of {claimed} bytes, but the file has {present}{there}"
    if kind == "header_bytes":
        return f"the file ends inside its header: the header takes {claimed} bytes, but the file has {present}{there}"
    if kind == "ogg_page":
        return (f"the file ends inside its last Ogg page: the page ends at byte {claimed}{at_least}, but the file "
                f"has {present} bytes{there}")
    return (f"its header gives {claimed} samples ({claimed / fs:.3f} s), but the data end after "
            f"{present}{there}")


def _read_block(source, buffer):
    """Reads up to len(buffer) frames into `buffer` with libsndfile's sf_readf_short/float, as the
    tool does: soundfile's own read seeks to keep its position after each read, which fails on a
    FLAC file cut short before the data end. Falls back to it where its C binding is not there."""
    import soundfile

    snd, ffi = getattr(soundfile, "_snd", None), getattr(soundfile, "_ffi", None)
    ctype = "short" if buffer.dtype.name == "int16" else "float"
    if snd is None or ffi is None or not hasattr(source, "_file"):
        return len(source.read(out=buffer))
    read = getattr(snd, f"sf_readf_{ctype}")
    return read(source._file, ffi.cast(f"{ctype} *", buffer.ctypes.data), len(buffer))


def _decode(source, dtype, channel, mix):
    """Every frame of an open file made one sample: the chosen channel, or the mean of all as the
    tool takes it (summed in double precision in channel order, then divided, as float32)."""
    import numpy

    blocks = []
    buffer = numpy.empty((65536, source.channels), dtype=dtype)
    while True:
        block = buffer[:_read_block(source, buffer)]
        if not len(block):
            break
        if mix and block.shape[1] > 1:
            total = block[:, 0].astype(numpy.float64)
            for column in range(1, block.shape[1]):
                total += block[:, column]
            blocks.append((total / block.shape[1]).astype(numpy.float32))
        else:
            blocks.append(block[:, 0 if channel is None else channel - 1].copy())
    return numpy.concatenate(blocks) if blocks else numpy.zeros(0, dtype=dtype)


def read_audio(path, channel=None, mix=False, allow_truncated=False):
    """Samples as the tool reads them: 16-bit PCM as int16 (a picked channel too), every other
    encoding and every mix of channels as float32; a file with several channels needs ``channel``
    (from 1) or ``mix``. A truncated file raises TruncatedError with both lengths, as the tool
    refuses it, unless ``allow_truncated``, which reads what is there and adds a warning.
    Returns (samples, fs, warnings)."""
    import soundfile

    path = str(path)
    with open(path, "rb") as f:
        data = f.read()
    info = soundfile.info(path)
    fs, channels, log = info.samplerate, info.channels, info.extra_info
    if not 1000 <= fs <= 1000000:
        raise ValueError(f"sampling rate {fs} Hz is outside the supported range 1000 to 1000000 Hz")
    if channel is not None and not 1 <= channel <= channels:
        raise ValueError(f"has {channels} channels; channel {channel} does not exist")
    if channels > 1 and channel is None and not mix:
        raise ValueError(f"has {channels} channels; pick one with channel=1..{channels} or average them with mix=True")
    mixed = mix and channels > 1
    dtype = "int16" if info.subtype == "PCM_16" and not mixed else "float32"
    warnings = []

    def refuse_or_warn(shortfall):
        if not allow_truncated:
            raise TruncatedError(f"truncated: {shortfall}; allow_truncated=True analyses what is there")
        warnings.append(f"truncated: {shortfall}; analysed what is there")

    frames = info.frames
    if frames == 0:
        unusable = _unusable_au_length(log)
        if unusable is not None:
            refuse_or_warn(f"its header gives {unusable[0]} bytes of audio data, more than the file holds "
                           f"({unusable[1]} after its header)")
            # The data size marked unknown (all ones): the data run to the end of the file.
            with soundfile.SoundFile(io.BytesIO(data[:8] + b"\xff" * 4 + data[12:])) as source:
                return _decode(source, dtype, channel, mix), fs, warnings
    with soundfile.SoundFile(path) as source:
        samples = _decode(source, dtype, channel, mix)
    head = data[:4096]
    claim = _header_cut(head, len(data))
    if claim is None and info.format == "OGG":
        claim = _ogg_page_cut(data)
    count = _nist_sample_count(head)
    if claim is None and count is not None and count > len(samples):
        claim = ("samples", count, len(samples))
    if claim is None:
        claim = _truncation_in_log(log)
    slack = MPEG_LENGTH_SLACK if info.format == "MP3" else 0
    if claim is None and frames != UNKNOWN_FRAMES and frames - len(samples) > slack:
        claim = ("samples", frames, len(samples))
    if claim is not None:
        refuse_or_warn(_shortfall(claim, fs, len(samples)))
    return samples, fs, warnings


def read_samples(path, channel=None, mix=False, allow_truncated=False):
    """read_audio without its warnings: (samples, fs)."""
    samples, fs, _ = read_audio(path, channel, mix, allow_truncated)
    return samples, fs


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


def analyse_file(path, outputs, format="tsv", stats=False, skip_existing=False, channel=None, mix=False,
                 allow_truncated=False, f0_options=None):
    """Runs on a worker: the analyses named by `outputs` ({analysis: output path}) of one file.
    Returns a result record instead of raising, so that one bad file does not stop the others."""
    import korvel

    f0_options = dict(f0_options or {})
    result = {"file": str(path), "status": "done", "error": None, "warnings": [],
              "outputs": [str(p) for p in outputs.values()]}
    if skip_existing and all(Path(p).exists() for p in outputs.values()):
        result["status"] = "skipped"
        return result
    try:
        samples, fs, result["warnings"] = read_audio(path, channel, mix, allow_truncated)
        times, f0 = korvel.f0(samples, fs, **f0_options)
        data = {}
        if "f0" in outputs:
            record = options_record(f0_options, channel, mix, allow_truncated, stats)
            data["f0"] = contour_text(times, f0, format, stats, record, f0_options.get("frame_period", 5.0))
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
              skip_existing=False, channel=None, mix=False, allow_truncated=False, **f0_options):
    """Analyses every file of `files` on the cluster of `client` and writes the outputs below
    `out_dir`. Returns one result per file, in the order of `files`: a dict with ``file``,
    ``status`` ("done", "skipped" or "failed"), ``error`` (the reason of a failure), ``warnings``
    and ``outputs``.

    analyses: some of "f0", "envelope", "aperiodicity", as a sequence or one string ("f0" or
    "f0,envelope"). format: "tsv" or "csv" for the F0 files; stats: add the mean and skewness lines
    (``korvel f0 --stats``). skip_existing: leave files whose outputs all exist (resume). channel (from
    1) or mix=True: the channel of a file with several, or their mean (``--channel``, ``--mix``).
    allow_truncated: analyse what a truncated file holds, with a warning, where by default it fails
    with both lengths as the tool refuses it. f0_options: the F0 settings of ``korvel.f0``
    (frame_period, f0_floor, f0_ceil, speed, allowed_range, refine), recorded in the F0 files as the
    tool records its options. Two files that would get the same outputs are refused (the later one
    fails), as the tool does."""
    named = [(path, output_stem(path, root)) for path in files]
    return _map_named(client, named, out_dir, analyses=analyses, format=format, stats=stats,
                      skip_existing=skip_existing, channel=channel, mix=mix, allow_truncated=allow_truncated,
                      f0_options=f0_options)


def parse_analyses(analyses):
    """A tuple of analysis names from a sequence of them or one string ("f0", "f0,envelope")."""
    names = tuple(a.strip() for a in analyses.split(",")) if isinstance(analyses, str) else tuple(analyses)
    if not names or any(not isinstance(a, str) or a not in ANALYSES for a in names):
        raise ValueError(f"analyses must name some of {', '.join(ANALYSES)} (a sequence of names, or one string "
                         f"such as \"f0\" or \"f0,envelope\"), not {analyses!r}")
    return names


F0_OPTION_NAMES = tuple(name for name, _, _ in F0_OPTIONS) + ("refine",)


def _map_named(client, named, out_dir, *, analyses, format, stats, skip_existing, channel, mix=False,
               allow_truncated=False, f0_options=None):
    """map_files over (file, output stem) pairs."""
    analyses = parse_analyses(analyses)
    if format not in FORMATS:
        raise ValueError(f"format must be one of {FORMATS}, not {format!r}")
    f0_options = dict(f0_options or {})
    unknown = sorted(set(f0_options) - set(F0_OPTION_NAMES))
    if unknown:
        raise TypeError(f"unknown F0 option(s) {', '.join(unknown)}: the options are {', '.join(F0_OPTION_NAMES)}")
    if channel is not None and mix:
        raise ValueError("channel and mix exclude each other: pick one channel or average them all")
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
                         skip_existing=skip_existing, channel=channel, mix=mix, allow_truncated=allow_truncated,
                         f0_options=f0_options, pure=False)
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
    channels = parser.add_mutually_exclusive_group()
    channels.add_argument("--channel", type=int, help="analyse channel N (from 1) of a multichannel file")
    channels.add_argument("--mix", action="store_true", help="analyse the mean of all channels")
    parser.add_argument("--allow-truncated", action="store_true",
                        help="analyse what a truncated file holds, with a warning, instead of failing")
    for _, option, default in F0_OPTIONS:
        parser.add_argument(option, type=int if option == "--speed" else float, default=default,
                            help=f"as korvel f0 {option} (default {default})")
    parser.add_argument("--no-refine", action="store_true", help="skip the refinement: the raw DIO contour")
    args = parser.parse_args(argv)
    f0_options = {name: getattr(args, name) for name, _, _ in F0_OPTIONS}
    f0_options["refine"] = not args.no_refine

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
        results = _map_named(client, named, args.output, analyses=args.analyses, format=args.format,
                             stats=args.stats, skip_existing=args.skip_existing, channel=args.channel, mix=args.mix,
                             allow_truncated=args.allow_truncated, f0_options=f0_options)
    for r in results:
        for warning in r.get("warnings", []):
            print(f"korvel_dask: {r['file']}: warning: {warning}", file=sys.stderr)
    failed = [r for r in results if r["status"] == "failed"]
    for r in failed:
        print(f"korvel_dask: {r['file']}: {r['error']}", file=sys.stderr)
    if failed:
        print(f"korvel_dask: {len(failed)} of {len(results)} files failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
