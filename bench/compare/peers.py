"""The trackers compared: how each is called on a set of WAV files and how its output is read back.

Each tracker analyses with a 5 ms frame period and a 71-800 Hz search range where it takes them.
`jobs` returns the processes to run (one for all files where the tool takes many, else one per
file); `read` returns frame times (s) and F0 (Hz, 0 = unvoiced) for one input.
"""

import shutil
import subprocess
import wave
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
FRAME, FLOOR, CEIL = 0.005, 71, 800


class Job:
    def __init__(self, argv, stdout=None):
        self.argv, self.stdout = argv, stdout


class Peer:
    name = ""
    package = ""
    programs = ()
    batch = False  # one process for all the files

    def missing(self):
        """Why the tracker cannot run here, or None."""
        absent = [p for p in self.programs if shutil.which(p) is None]
        return f"not installed (Debian package {self.package})" if absent else None

    def prepare(self, wav, fs, work):
        """Untimed input conversion, where the tool cannot read WAV files."""

    def jobs(self, items, out):
        raise NotImplementedError

    def read(self, wav, out):
        raise NotImplementedError

    def command(self, items, out):
        """The command lines, for the report."""
        return [" ".join(j.argv) + (f" > {j.stdout}" if j.stdout else "") for j in self.jobs(items, out)]


def _out(out, wav, ext):
    return str(Path(out) / (Path(wav).stem + ext))


def hop(fs):
    """The 5 ms frame period in whole samples, as the tools that count in samples take it: 80 at 16 kHz, but 110
    at 22.05 kHz and 220 at 44.1 kHz, where a frame is 4.99 ms and their frame k lies at k * hop / fs."""
    return round(FRAME * fs)


def _rate(wav):
    with wave.open(str(wav)) as w:
        return w.getframerate()


class Korvel(Peer):
    name = "Korvel"
    package = "(this repository: build-compare/tools/korvel)"
    batch = True

    def __init__(self, binary, jobs=1, shard=None):
        """SHARD = (K, N): process only the K-th of N slices of the file list (`--shard K/N`)."""
        self.binary, self.n_jobs, self.shard = str(binary), jobs, shard

    def missing(self):
        return None if Path(self.binary).is_file() else f"not built ({self.binary} is missing)"

    def jobs(self, items, out):
        shard = ["--shard", f"{self.shard[0]}/{self.shard[1]}"] if self.shard else []
        return [Job([self.binary, "f0", "-q", "-j", str(self.n_jobs)] + shard
                    + ["--frame-period", "5", "--f0-floor", str(FLOOR), "--f0-ceil", str(CEIL), "-o", str(out)]
                    + [str(w) for w, _ in items])]

    def read(self, wav, out):
        # Files written with -o start with a "# options" record, then the header.
        rows = [line for line in Path(_out(out, wav, ".tsv")).read_text().splitlines() if not line.startswith("#")]
        d = np.loadtxt(rows[1:], ndmin=2)
        return d[:, 0], d[:, 1]


class Praat(Peer):
    """Praat's autocorrelation method (To Pitch), all files in one process."""
    name = "Praat (ac)"
    package = "praat"
    programs = ("praat",)
    batch = True

    def jobs(self, items, out):
        listing = Path(out) / "files.txt"
        listing.write_text("".join(f"{w}\n" for w, _ in items))
        return [Job(["praat", "--run", str(HERE / "pitch.praat"), str(listing), str(out) + "/",
                     str(FRAME), str(FLOOR), str(CEIL)])]

    def read(self, wav, out):
        f0 = np.loadtxt(_out(out, wav, ".f0"), ndmin=1)
        t1 = float(Path(_out(out, wav, ".t1")).read_text())
        return t1 + FRAME * np.arange(f0.size), f0


class Sptk(Peer):
    """SPTK's pitch command on raw float input (converted from the WAV file before timing)."""
    package = "sptk"
    programs = ("sptk",)

    def __init__(self, algorithm, name):
        self.algorithm, self.name, self.raw = algorithm, name, {}

    def prepare(self, wav, fs, work):
        # 16-bit samples as floats, as `sptk x2x +sf` writes them.
        raw = Path(work) / "raw" / (Path(wav).stem + ".f32")
        if not raw.exists() or raw.stat().st_mtime < Path(wav).stat().st_mtime:  # made again with the signal
            raw.parent.mkdir(parents=True, exist_ok=True)
            with wave.open(str(wav)) as w:
                np.frombuffer(w.readframes(w.getnframes()), "<i2").astype("<f4").tofile(raw)
        self.raw[str(wav)] = raw

    def jobs(self, items, out):
        jobs = []
        for wav, fs in items:
            jobs.append(Job(["sptk", "pitch", "-a", str(self.algorithm), "-s", f"{fs / 1000:g}",
                             "-p", str(hop(fs)), "-L", str(FLOOR), "-H", str(CEIL), "-o", "1",
                             str(self.raw[str(wav)])], _out(out, wav, ".f0")))
        return jobs

    def read(self, wav, out):
        f0 = np.fromfile(_out(out, wav, ".f0"), "<f4").astype(float)
        return hop(_rate(wav)) / _rate(wav) * np.arange(f0.size), f0


class Aubio(Peer):
    """aubio's YIN-FFT through its `aubio pitch` command; it takes no F0 range."""
    name = "aubio (yinfft)"
    package = "aubio-tools"
    programs = ("aubio",)

    @staticmethod
    def geometry(fs):
        buf = 1 << int(np.ceil(np.log2(0.04 * fs)))  # the shortest power of two of at least 40 ms
        return hop(fs), buf

    def jobs(self, items, out):
        jobs = []
        for wav, fs in items:
            hop, buf = self.geometry(fs)
            jobs.append(Job(["aubio", "pitch", "-m", "yinfft", "-H", str(hop), "-B", str(buf), "-r", str(fs),
                             str(wav)], _out(out, wav, ".txt")))
        return jobs

    def read(self, wav, out):
        d = np.loadtxt(_out(out, wav, ".txt"), ndmin=2)
        # Each time stamp is the start of the newest hop; the analysis buffer ends one hop later.
        fs = _rate(wav)
        step, buf = self.geometry(fs)
        return d[:, 0] + (step - buf / 2) / fs, d[:, 1]


class Snack(Peer):
    """Snack's ESPS method (get_f0) from tclsh, all files in one process."""
    name = "Snack (ESPS)"
    package = "tcl-snack"
    programs = ("tclsh",)
    batch = True

    def missing(self):
        reason = super().missing()
        if reason:
            return reason
        probe = subprocess.run(["tclsh"], input="package require sound\nputs ok\n", capture_output=True, text=True)
        return None if probe.stdout.strip() == "ok" else f"not installed (Debian package {self.package})"

    def jobs(self, items, out):
        argv = ["tclsh", str(HERE / "pitch.tcl"), str(FRAME), str(FLOOR), str(CEIL)]
        for wav, _ in items:
            argv += [str(wav), _out(out, wav, ".f0")]
        return [Job(argv)]

    def read(self, wav, out):
        f0 = np.loadtxt(_out(out, wav, ".f0"), ndmin=1)
        # get_f0 steps by whole samples (see hop).
        return hop(_rate(wav)) / _rate(wav) * np.arange(f0.size), f0


class Pda(Peer):
    """The Edinburgh Speech Tools' pda, with its recommended low-pass filter (-L)."""
    name = "speech-tools pda"
    package = "speech-tools"
    programs = ("pda",)

    def jobs(self, items, out):
        return [Job(["pda", str(wav), "-o", _out(out, wav, ".est"), "-fmin", str(FLOOR), "-fmax", str(CEIL),
                     "-shift", str(FRAME), "-otype", "est", "-L"]) for wav, _ in items]

    def read(self, wav, out):
        lines = Path(_out(out, wav, ".est")).read_text().split("EST_Header_End\n", 1)[1]
        d = np.array([[float(v) for v in line.split()] for line in lines.splitlines() if line.strip()])
        # Columns: time, voiced flag, F0. pda steps by whole samples (see hop) but labels frame k with k times
        # the nominal shift, so the labels are scaled to the real step.
        fs = _rate(wav)
        return d[:, 0] * hop(fs) / (FRAME * fs), np.where(d[:, 1] != 0, d[:, 2], 0.0)


def all_peers(korvel_binary):
    """Korvel first, then the peers, keyed by a short name for --peers."""
    return {
        "korvel": Korvel(korvel_binary),
        "praat": Praat(),
        "rapt": Sptk(0, "SPTK RAPT"),
        "swipe": Sptk(1, "SPTK SWIPE'"),
        "aubio": Aubio(),
        "snack": Snack(),
        "pda": Pda(),
    }
