#!/bin/bash
# F0 contours of a whole corpus as a Slurm job array: task K of N analyses slice K of N of the file
# list, and the last task to finish merges the per-slice `korvel stats` summaries into one table.
#
#   KORVEL_CORPUS=/data/corpus KORVEL_OUT=/data/f0 sbatch examples/slurm/korvel-f0.sbatch
#
# Resuming: a task that fails, is cancelled or is killed (time limit, node failure) keeps every
# output it had finished; `scontrol requeue JOBID_K` (or a new submission of the same array) runs
# it again and analyses only the files whose output is missing. Outputs are written under a
# temporary name and renamed when complete, so no final name ever holds a partial result.
#
# Settings (environment; sbatch passes the submitting shell's environment to the tasks):
#   KORVEL_CORPUS   folder of audio files, walked recursively (required)
#   KORVEL_OUT      output folder, mirroring the corpus' subfolders (required)
#   KORVEL_SUMMARY  merged summary table (default: korvel-summary.tsv in the submission folder);
#                   the per-slice tables go to "$KORVEL_SUMMARY.parts/"; "none" skips summaries
#   KORVEL_SHARDS   number of slices (default: the highest array index, so --array=1-N)
#   KORVEL_FORMAT   tsv (default), csv, json or pitchtier
#   KORVEL          the korvel program (default: korvel on PATH)
#
# Any #SBATCH line can be overridden on the command line, e.g. `sbatch --array=1-200%40 ...`.
# Array indices must start at 1. Per-task logs: korvel-f0-<array job>_<task>.log, appended to on
# every attempt.
#
#SBATCH --job-name=korvel-f0
#SBATCH --array=1-50
#SBATCH --cpus-per-task=4
#SBATCH --mem-per-cpu=1G
#SBATCH --time=02:00:00
#SBATCH --output=korvel-f0-%A_%a.log
#SBATCH --open-mode=append
#SBATCH --requeue
set -euo pipefail

corpus=${KORVEL_CORPUS:?set KORVEL_CORPUS to the folder of audio files}
out=${KORVEL_OUT:?set KORVEL_OUT to the output folder}
summary=${KORVEL_SUMMARY:-korvel-summary.tsv}
format=${KORVEL_FORMAT:-tsv}
korvel=${KORVEL:-korvel}
task=${SLURM_ARRAY_TASK_ID:?submit this script as a job array: sbatch --array=1-N}
shards=${KORVEL_SHARDS:-${SLURM_ARRAY_TASK_MAX:?}}
jobs=${SLURM_CPUS_PER_TASK:-1}
attempt=$((${SLURM_RESTART_COUNT:-0} + 1))

echo "korvel-f0: task $task of $shards, attempt $attempt, job ${SLURM_JOB_ID:-?} on $(hostname) at $(date -Is)"

"$korvel" f0 -r "$corpus" -o "$out" --format "$format" --skip-existing --shard "$task/$shards" -j "$jobs"

if [ "$summary" != none ]; then
  # This slice's summary, computed once: a requeued task whose table is already there keeps it.
  parts="$summary.parts"
  part="$parts/slice-$task-of-$shards.tsv"
  mkdir -p "$parts"
  if [ ! -e "$part" ]; then
    "$korvel" stats -r "$corpus" --format tsv --shard "$task/$shards" -j "$jobs" --quiet >"$part.tmp.$$"
    mv -f "$part.tmp.$$" "$part"
  fi

  # The task that finds every slice's table merges them: one header, the rows in the order of a
  # single `korvel stats -r "$KORVEL_CORPUS" --format tsv` (files sorted by path, byte order). Two
  # tasks finishing together both merge the same rows, and each renames a complete table.
  shopt -s nullglob
  tables=("$parts"/slice-*-of-"$shards".tsv)
  if [ "${#tables[@]}" -eq "$shards" ]; then
    {
      for table in "${tables[@]}"; do
        if [ -s "$table" ]; then
          head -n 1 "$table"
          break
        fi
      done
      tail -q -n +2 "${tables[@]}" | LC_ALL=C sort
    } >"$summary.tmp.$$"
    mv -f "$summary.tmp.$$" "$summary"
    echo "korvel-f0: merged the $shards slice summaries into $summary"
  fi
fi

echo "korvel-f0: task $task of $shards done at $(date -Is)"
