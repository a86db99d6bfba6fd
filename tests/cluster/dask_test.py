#!/usr/bin/python3
"""examples/dask/korvel_dask.py on a Dask LocalCluster (worker processes on 127.0.0.1), compared with
the korvel tool.

The corpus: utterances cut from the bundled recording in two folders, the same in 32-bit float WAV
and 24-bit FLAC (the float path of the tool's reading), and one damaged file. The helper must write
the tool's F0 files byte for byte (tsv, and csv with the statistics), report the damaged file and
write nothing for it, leave no temporary file, give envelope and aperiodicity arrays equal to the
package's own results, and on a second run with skip_existing analyse only what is missing. The
workers are started before the helper is importable, so they run its functions without having it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cluster_support import compare_trees, make_corpus, skip, tree  # noqa: E402


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_test(args, work):
    import numpy
    import soundfile
    from dask.distributed import Client, LocalCluster

    import korvel

    korvel_tool = str(Path(args.korvel).resolve())
    corpus = work / "corpus"
    files = make_corpus(corpus, Path(args.speech), speakers=2, per_speaker=12)
    (corpus / "other").mkdir()
    for i, path in enumerate(files[:4]):
        samples, fs = soundfile.read(path, dtype="float32")
        soundfile.write(corpus / "other" / f"float{i}.wav", samples, fs, subtype="FLOAT")
        soundfile.write(corpus / "other" / f"deep{i}.flac", samples, fs, subtype="PCM_24")
    damaged = corpus / "other" / "damaged.wav"
    damaged.write_bytes(files[5].read_bytes()[:30])
    # Cut inside their data: libsndfile reads them without complaint (soundfile fails on the FLAC's
    # seek), the tool refuses them as truncated.
    truncated = [corpus / "other" / "cut.flac", corpus / "other" / "truncated.wav"]
    truncated[1].write_bytes(files[6].read_bytes()[: len(files[6].read_bytes()) // 2])
    deep = (corpus / "other" / "deep0.flac").read_bytes()
    truncated[0].write_bytes(deep[: len(deep) // 2])
    refused = sorted([str(damaged)] + [str(t) for t in truncated])

    # The tool's outputs: the damaged file fails (status 1), every other one is written.
    for out, extra in (("tool-tsv", []), ("tool-csv", ["--format", "csv", "--stats"])):
        status = subprocess.run([korvel_tool, "f0", "-r", str(corpus), "-o", str(work / out), "--quiet", *extra],
                                capture_output=True, text=True)
        refused_all = all(f"{t.name}: truncated: " in status.stderr for t in truncated)
        check(status.returncode == 1 and "damaged.wav" in status.stderr and refused_all, f"korvel f0 {extra}: {status}")
    tool_truncations = [line for line in status.stderr.splitlines() if ": truncated: " in line]

    started = time.monotonic()
    cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                           dashboard_address=None, local_directory=str(work / "dask-worker-space"))
    client = Client(cluster)
    print(f"LocalCluster up in {time.monotonic() - started:.1f} s", flush=True)
    try:
        # Importable only here, after the workers started: they get its functions by value.
        sys.path.insert(0, args.helper_dir)
        import korvel_dask

        listed = korvel_dask.find_audio(corpus)
        stats_rows = subprocess.run([korvel_tool, "stats", "-r", str(corpus), "--format", "tsv", "--quiet"],
                                    capture_output=True, text=True).stdout.splitlines()[1:]
        tool_order = [row.split("\t")[0] for row in stats_rows] + refused
        check(sorted(map(str, listed)) == sorted(tool_order) and len(listed) == len(tool_order),
              "find_audio does not find the tool's files")
        check([str(p) for p in listed if str(p) not in refused] == tool_order[: -len(refused)],
              "find_audio does not sort as the tool")

        started = time.monotonic()
        results = korvel_dask.map_files(client, listed, work / "dask-tsv", root=corpus,
                                        analyses=("f0", "envelope", "aperiodicity"))
        print(f"{len(listed)} files, three analyses each, in {time.monotonic() - started:.1f} s", flush=True)
        failed = [r for r in results if r["status"] == "failed"]
        check([r["file"] for r in failed] == refused, f"only the damaged and the truncated files should fail: {failed}")
        check(all(r["status"] == "done" for r in results if r["file"] not in refused), "a file was not analysed")
        # The truncated files are refused with the tool's reasons.
        for line in tool_truncations:
            name, reason = line[len("korvel: "):].split(": truncated: ")
            error = next(r["error"] for r in failed if r["file"] == name)
            reason = reason.split("; --allow-truncated")[0]
            check("truncated: " + reason in error, f"{error} is not the tool's {line}")
        check(len(tool_truncations) == len(truncated), f"the tool refused {tool_truncations}")
        try:
            korvel_dask.raise_on_failures(results)
            raise Failure("raise_on_failures let a failure pass")
        except RuntimeError as error:
            check("damaged.wav" in str(error), f"raise_on_failures does not name the file: {error}")

        f0_files = [name for name in tree(work / "dask-tsv") if name.endswith(".tsv")]
        arrays = [name for name in tree(work / "dask-tsv") if name.endswith(".npy")]
        check(len(arrays) == 2 * len(f0_files), f"{len(arrays)} arrays for {len(f0_files)} contours")
        check(not [n for n in tree(work / "dask-tsv") if Path(n).name.startswith(".")], "a temporary file was left")
        tsv_only = work / "dask-tsv-contours"
        tsv_only.mkdir()
        for name in f0_files:
            (tsv_only / name).parent.mkdir(parents=True, exist_ok=True)
            os.link(work / "dask-tsv" / name, tsv_only / name)
        problems = compare_trees(work / "tool-tsv", tsv_only)
        check(not problems, "tsv: " + "; ".join(problems))

        # Envelope and aperiodicity: the package's results for the same signal and frames.
        for name in (f0_files[0], f0_files[-1]):
            source = next(p for p in listed if str(korvel_dask.output_stem(p, corpus)) == name[: -len(".tsv")])
            samples, fs = korvel_dask.read_samples(source)
            times, f0 = korvel.f0(samples, fs)
            envelope = numpy.load(work / "dask-tsv" / (name[:-4] + ".envelope.npy"))
            aperiodicity = numpy.load(work / "dask-tsv" / (name[:-4] + ".aperiodicity.npy"))
            check(numpy.array_equal(envelope, korvel.cheaptrick(samples, fs, times, f0)), f"{name}: envelope differs")
            fft_size = korvel.cheaptrick_fft_size(fs)
            check(numpy.array_equal(aperiodicity, korvel.d4c(samples, fs, times, f0, fft_size=fft_size)),
                  f"{name}: aperiodicity differs")

        results = korvel_dask.map_files(client, listed, work / "dask-csv", root=corpus, format="csv", stats=True)
        problems = compare_trees(work / "tool-csv", work / "dask-csv")
        check(not problems, "csv with statistics: " + "; ".join(problems))

        # Resume: two outputs lost; only those two are written again.
        lost = [work / "dask-csv" / name for name in tree(work / "dask-csv")[:2]]
        kept = {p: p.stat().st_mtime_ns for p in (work / "dask-csv").rglob("*.csv") if p not in lost}
        for p in lost:
            p.unlink()
        results = korvel_dask.map_files(client, listed, work / "dask-csv", root=corpus, format="csv", stats=True,
                                        skip_existing=True)
        done = sorted(r["file"] for r in results if r["status"] == "done")
        check(len(done) == 2 and sum(r["status"] == "skipped" for r in results) == len(listed) - 2 - len(refused),
              f"the resumed run analysed {done}")
        check(all(p.stat().st_mtime_ns == t for p, t in kept.items()), "the resumed run rewrote a kept output")
        problems = compare_trees(work / "tool-csv", work / "dask-csv")
        check(not problems, "after resuming: " + "; ".join(problems))

        # The command line, on the same cluster: the tool's outputs and its exit status for a failure.
        status = korvel_dask.main([str(corpus), "-r", "-o", str(work / "cli-tsv"), "--scheduler",
                                   cluster.scheduler_address])
        check(status == 1, f"the command line should report the damaged file with status 1, not {status}")
        problems = compare_trees(work / "tool-tsv", work / "cli-tsv")
        check(not problems, "command line: " + "; ".join(problems))

        # The F0 options and a mix of channels: the tool's files with the same options, byte for byte.
        stereo = work / "options" / "stereo.wav"
        stereo.parent.mkdir()
        left, fs = soundfile.read(files[0], dtype="float32")
        right, _ = soundfile.read(files[1], dtype="float32", frames=len(left), fill_value=0.0)
        soundfile.write(stereo, numpy.stack([left, right], axis=1), fs, subtype="PCM_16")
        options = ["--frame-period", "3.3", "--f0-floor", "60", "--mix", "--stats"]
        subprocess.run([korvel_tool, "f0", "-o", str(work / "tool-options"), "--quiet", *options, str(stereo),
                        str(files[2])], check=True)
        results = korvel_dask.map_files(client, [stereo, files[2]], work / "dask-options", analyses="f0",
                                        frame_period=3.3, f0_floor=60.0, mix=True, stats=True)
        check(all(r["status"] == "done" for r in results), f"the options run failed: {results}")
        problems = compare_trees(work / "tool-options", work / "dask-options")
        check(not problems, "F0 options and --mix: " + "; ".join(problems))
        for analyses in ("pitch", ("f0", "formants"), ()):
            try:
                korvel_dask.map_files(client, [stereo], work / "dask-bad", analyses=analyses)
                raise Failure(f"analyses={analyses!r} was accepted")
            except ValueError as error:
                check("f0, envelope, aperiodicity" in str(error), f"analyses={analyses!r}: {error}")

        # Two inputs that would share an output (files given without a root keep their name only):
        # the later one is refused.
        clash = korvel_dask.map_files(client, [corpus / "spk01" / "utt001.wav", corpus / "spk02" / "utt001.wav"],
                                      work / "clash")
        check([r["status"] for r in clash] == ["done", "failed"] and "overwrite" in clash[1]["error"],
              f"a clash was not refused: {clash}")
    finally:
        client.close()
        cluster.close()

    # The number format against std::to_chars, on values that tell fixed from scientific notation.
    values = ["0", "-0", "0.005", "1e-05", "0.0001", "0.001", "100", "100000", "123456", "1e+16", "1e+22",
              "123456789012345680000", "12345678901234567", "1.5e-07", "5e-324", "1.7976931348623157e+308",
              "79.63286959824744", "-2.5", "0.000123456", "1e+15", "0.1", "inf", "-inf"]
    expected = subprocess.run([args.shortest_number, *values], capture_output=True, text=True,
                              check=True).stdout.split()
    mine = [korvel_dask.format_number(float(v)) for v in values]
    check(mine == expected, f"format_number: {list(zip(values, mine, expected))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvel", required=True)
    parser.add_argument("--helper-dir", required=True, help="examples/dask")
    parser.add_argument("--speech", required=True, help="examples/speech.wav")
    parser.add_argument("--shortest-number", required=True, help="the std::to_chars reference program")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    for module, package in (("numpy", "python3-numpy"), ("soundfile", "python3-soundfile"),
                            ("dask.distributed", "python3-distributed"), ("korvel", "the built Python package")):
        try:
            __import__(module)
        except ImportError as error:
            skip(f"{sys.executable} cannot import {module} ({package}): {error}")

    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    started = time.monotonic()
    try:
        run_test(args, work)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr, flush=True)
        return 1
    print(f"dask test passed in {time.monotonic() - started:.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
