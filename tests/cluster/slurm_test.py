#!/usr/bin/python3
"""The Slurm job array of examples/slurm/ on a real one-node Slurm cluster started for the test.

A private munge key and socket and a minimal slurm.conf (own ports, no accounting, no cgroups) live in
a fresh temporary folder; munged, slurmctld and slurmd run in the foreground as children of this
script, which stops them when it ends (and the kernel sends them SIGTERM should it die first).

The array runs over a corpus of a few hundred utterances in four slices. Slice 2 meets a damaged file
and fails; slice 3 is cancelled while its last (long) file is being analysed. Both failures must be
reported (task state, exit code, the tool's messages in the per-task logs) and must leave only complete
outputs. After the damaged file is repaired both tasks are requeued; they must analyse only what is
missing, and the end result (every output file and the merged `korvel stats` summary) must equal a
single-machine run byte for byte.
"""

import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cluster_support import compare_trees, make_corpus, read_speech, skip, tree, write_wav  # noqa: E402

SHARDS = 4
# Tool options given to the script after its name, which passes them to korvel f0 as they are.
OPTIONS = ["--f0-ceil", "700"]
DAEMONS = ("munged", "slurmctld", "slurmd")


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def die_with_parent():
    """Runs in the child before exec: SIGTERM when this test process goes away."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Cluster:
    """munged, slurmctld and slurmd on 127.0.0.1 with everything in `root`."""

    def __init__(self, root, cpus):
        self.root = root
        self.cpus = cpus
        self.processes = {}
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        self.env["SLURM_CONF"] = str(root / "slurm.conf")

    def start(self):
        root = self.root
        os.chmod(root, 0o711)  # munged wants its socket's folders searchable by everyone
        for name, mode in (("key", 0o700), ("run", 0o755), ("state", 0o700), ("spool", 0o700), ("log", 0o700)):
            (root / name).mkdir(mode=mode)
        key = root / "key" / "munge.key"
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(1024))
        socket_path = root / "run" / "munge.socket"
        self.spawn("munged", ["munged", "--foreground", f"--socket={socket_path}", f"--key-file={key}",
                              f"--pid-file={root / 'run' / 'munged.pid'}", f"--log-file={root / 'log' / 'munged.log'}",
                              f"--seed-file={root / 'key' / 'munged.seed'}"])
        self.wait_for(lambda: socket_path.exists(), 20, "munged to create its socket")

        host = socket.gethostname().split(".")[0]
        controller_port, node_port = free_ports(2)
        (root / "slurm.conf").write_text(f"""\
ClusterName=korveltest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={controller_port}
SlurmdPort={node_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={socket_path}
CredType=cred/munge
StateSaveLocation={root / 'state'}
SlurmdSpoolDir={root / 'spool'}
SlurmctldPidFile={root / 'run' / 'slurmctld.pid'}
SlurmdPidFile={root / 'run' / 'slurmd.pid'}
SlurmctldLogFile={root / 'log' / 'slurmctld.log'}
SlurmdLogFile={root / 'log' / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
KillWait=5
SlurmdParameters=config_overrides
NodeName={host} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory=16000 State=UNKNOWN
PartitionName=main Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        self.spawn("slurmctld", ["slurmctld", "-D"])
        self.spawn("slurmd", ["slurmd", "-D"])
        self.wait_for(lambda: self.run(["sinfo", "-h", "-o", "%t"], check=False).stdout.strip() == "idle", 60,
                      "the node to become idle")

    def spawn(self, name, argv):
        log = open(self.root / "log" / f"{name}.out", "wb")
        self.processes[name] = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)

    def run(self, argv, check=True):
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed ({result.returncode}): {result.stdout}{result.stderr}")
        return result

    def wait_for(self, condition, seconds, what):
        deadline = time.monotonic() + seconds
        while not condition():
            for name, process in self.processes.items():
                check(process.poll() is None, f"{name} exited with {process.returncode} while waiting for {what}")
            check(time.monotonic() < deadline, f"timed out after {seconds} s waiting for {what}")
            time.sleep(0.05)

    def tasks(self, job):
        """{array index: fields of `scontrol show job`} for every task of an array job."""
        found = {}
        for line in self.run(["scontrol", "-o", "show", "job", job]).stdout.splitlines():
            fields = dict(token.split("=", 1) for token in line.split() if "=" in token)
            if fields.get("ArrayTaskId", "").isdigit():  # not the record of tasks still pending as a range
                found[int(fields["ArrayTaskId"])] = fields
        return found

    def stop(self):
        """Cancels whatever still runs, then stops the daemons by their process ids."""
        if "slurmctld" in self.processes and self.processes["slurmctld"].poll() is None:
            self.run(["scancel", "--full", "--user=root"], check=False)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                queue = self.run(["squeue", "-h", "-o", "%i"], check=False)
                if queue.returncode != 0 or not queue.stdout.strip():
                    break
                time.sleep(0.2)
        for name in reversed(DAEMONS):
            if name in self.processes and self.processes[name].poll() is None:
                self.processes[name].terminate()
        for name in reversed(DAEMONS):
            if name in self.processes:
                try:
                    self.processes[name].wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.processes[name].kill()
                    self.processes[name].wait()

    def logs(self):
        text = []
        for log in sorted((self.root / "log").glob("*")):
            lines = log.read_text(errors="replace").splitlines()
            text.append(f"--- {log.name} (last 30 lines)\n" + "\n".join(lines[-30:]))
        return "\n".join(text)


def outputs_of(files, corpus, out, shard):
    """The output paths of the files of slice `shard` (1-based, of SHARDS)."""
    return [out / f.relative_to(corpus).with_suffix(".tsv") for i, f in enumerate(files) if i % SHARDS == shard - 1]


def mtimes(paths):
    return {p: p.stat().st_mtime_ns for p in paths if p.exists()}


def run_test(args, work, cluster):
    korvel = str(Path(args.korvel).resolve())
    corpus, out, reference = work / "corpus", work / "f0", work / "reference"
    summary, reference_summary = work / "korvel-summary.tsv", work / "reference-summary.tsv"

    files = make_corpus(corpus, Path(args.speech), speakers=6, per_speaker=50)
    # Slice 3's long file: twenty minutes of the recording, still being analysed when the rest of its
    # slice is done.
    long_file = files[SHARDS * 30 + 2]
    speech, rate = read_speech(args.speech)
    write_wav(long_file, speech * (1200 * rate * 2 // len(speech)), rate)
    damaged = files[SHARDS * 40 + 1]  # in slice 2

    started = time.monotonic()
    subprocess.run([korvel, "f0", "-r", str(corpus), "-o", str(reference), "--quiet", *OPTIONS], check=True)
    with open(reference_summary, "wb") as f:
        subprocess.run([korvel, "stats", "-r", str(corpus), "--format", "tsv", "--quiet", *OPTIONS], check=True,
                       stdout=f)
    print(f"single-machine run of {len(files)} files: {time.monotonic() - started:.1f} s", flush=True)

    good_bytes = damaged.read_bytes()
    damaged.write_bytes(good_bytes[:30])  # a copy broken off inside the header

    started = time.monotonic()
    cluster.start()
    print(f"cluster up in {time.monotonic() - started:.1f} s", flush=True)

    env = dict(KORVEL_CORPUS=str(corpus), KORVEL_OUT=str(out), KORVEL=korvel)
    cluster.env.update(env)
    submitted = time.monotonic()
    job = cluster.run(["sbatch", "--parsable", f"--array=1-{SHARDS}", "--cpus-per-task=2", "--mem-per-cpu=500M",
                       f"--chdir={work}", args.script, *OPTIONS]).stdout.strip().split(";")[0]
    log = {k: work / f"korvel-f0-{job}_{k}.log" for k in range(1, SHARDS + 1)}

    # Cancel slice 3 once everything but its long file is written.
    slice3 = outputs_of(files, corpus, out, 3)
    long_output = out / long_file.relative_to(corpus).with_suffix(".tsv")
    cluster.wait_for(lambda: sum(p.exists() for p in slice3) >= len(slice3) - 1, 120,
                     "slice 3 to write all but its long file")
    check(not long_output.exists(), "slice 3 finished its long file before it could be cancelled")
    cluster.run(["scancel", f"{job}_3"])
    print(f"slice 3 cancelled with {sum(p.exists() for p in slice3)} of {len(slice3)} outputs written", flush=True)

    finished = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY")
    cluster.wait_for(lambda: all(cluster.tasks(job).get(k, {}).get("JobState") in finished
                                 for k in range(1, SHARDS + 1)), 120,
                     "every task of the first run to end")
    first_run = time.monotonic() - submitted
    states = {k: (t["JobState"], t["ExitCode"]) for k, t in cluster.tasks(job).items()}
    print(f"first run: {states} after {first_run:.1f} s", flush=True)
    check(states[1][0] == "COMPLETED" and states[4][0] == "COMPLETED", f"slices 1 and 4 should complete: {states}")
    check(states[2] == ("FAILED", "1:0"), f"slice 2 should fail with exit status 1: {states[2]}")
    check(states[3][0] == "CANCELLED", f"slice 3 should be cancelled: {states[3]}")

    # The failures are reported where a user looks: the task logs.
    log2, log3 = log[2].read_text(), log[3].read_text()
    check(f"korvel: {damaged}: not a readable audio file" in log2, f"slice 2's log does not name the damaged file:\n{log2}")
    check(f"korvel: {len(outputs_of(files, corpus, out, 2)) - 1} analysed, 1 failed, 0 skipped" in log2,
          f"slice 2's log does not count the failure:\n{log2}")
    check("korvel: interrupted by SIGTERM" in log3 and "no partial output was kept" in log3,
          f"slice 3's log does not report the interruption:\n{log3}")
    # Nothing partial: every output present is complete, and nothing else was left behind.
    check(not summary.exists(), "the summary was merged although two slices had not finished")
    for name in tree(out):
        check(not Path(name).name.startswith("."), f"a temporary file was left behind: {name}")
        check((reference / name).read_bytes() == (out / name).read_bytes(),
              f"{name} differs from the single-machine output")
    check(not (out / damaged.relative_to(corpus).with_suffix(".tsv")).exists(), "the damaged file has an output")
    check(not long_output.exists(), "the cancelled long file has an output")

    # Repair, requeue the two tasks, and start them at once (Slurm holds a requeued job for a while).
    damaged.write_bytes(good_bytes)
    before = mtimes(outputs_of(files, corpus, out, 2) + slice3)
    requeued = time.monotonic()
    for k in (2, 3):
        # A task whose processes are still being cleaned up cannot be requeued yet.
        cluster.wait_for(lambda: cluster.run(["scontrol", "requeue", f"{job}_{k}"], check=False).returncode == 0,
                         30, f"slice {k} to accept the requeue")
        cluster.run(["scontrol", "update", f"JobId={job}_{k}", "StartTime=now"])
    cluster.wait_for(lambda: all(cluster.tasks(job).get(k, {}).get("JobState") == "COMPLETED" for k in (2, 3)), 120,
                     "the requeued tasks to complete")
    print(f"requeued tasks done in {time.monotonic() - requeued:.1f} s", flush=True)
    tasks = cluster.tasks(job)
    check(all(tasks[k]["Restarts"] == "1" for k in (2, 3)), "the requeued tasks do not count a restart")

    # Resumed: what had been written was left alone, and the result is the single-machine run's.
    after = mtimes(before)
    check(after == before, "a requeued task rewrote outputs that were already complete")
    problems = compare_trees(reference, out)
    check(not problems, "; ".join(problems))
    check(summary.exists(), "the last task did not merge the summaries")
    check(summary.read_bytes() == reference_summary.read_bytes(),
          "the merged summary differs from a single-machine `korvel stats`")
    for k in (2, 3):
        text = log[k].read_text()
        check("attempt 1," in text and "attempt 2," in text, f"slice {k}'s log does not show both attempts:\n{text}")
    for k in range(1, SHARDS + 1):
        text = log[k].read_text()
        check(f"summary of slice {k} from the contours in {out}" in text,
              f"slice {k} analysed its files again:\n{text}")
    print(f"{len(files)} outputs and the merged summary equal the single-machine run", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvel", required=True)
    parser.add_argument("--script", required=True, help="examples/slurm/korvel-f0.sbatch")
    parser.add_argument("--speech", required=True, help="examples/speech.wav")
    parser.add_argument("--work", required=True, help="folder for the corpus and outputs (emptied first)")
    args = parser.parse_args()

    missing = [p for p in ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo") if not shutil.which(p)]
    if missing:
        skip(f"Slurm is not installed (no {', '.join(missing)}; apt-get install slurm-wlm slurm-client munge)")
    if os.geteuid() != 0:
        skip("the one-node Slurm cluster needs root (slurmd runs the tasks)")

    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    started = time.monotonic()
    # Short socket paths: a Unix socket path holds at most 107 bytes.
    cluster_root = Path(tempfile.mkdtemp(prefix="korvel-slurm-"))
    cluster = Cluster(cluster_root, cpus=2 * SHARDS)
    try:
        run_test(args, work, cluster)
    except Failure as failure:
        print(f"FAILED: {failure}\n{cluster.logs()}", file=sys.stderr, flush=True)
        return 1
    finally:
        stopping = time.monotonic()
        cluster.stop()
        print(f"cluster stopped in {time.monotonic() - stopping:.1f} s", flush=True)
        shutil.rmtree(cluster_root, ignore_errors=True)
    print(f"slurm test passed in {time.monotonic() - started:.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
