#!/bin/bash
# F0 contours of a whole corpus as a Slurm job array: task K of N analyses slice K of N of the file
# list, summarises the contours it wrote (`korvel stats --contour`, no second analysis), and the last
# task to finish merges the per-slice summaries into one table.
#
#   KORVEL_CORPUS=/data/corpus KORVEL_OUT=/data/f0 sbatch examples/slurm/korvel-f0.sbatch
#
# Tool options: arguments after the script's name go to `korvel f0` as they are, e.g.
#
#   sbatch examples/slurm/korvel-f0.sbatch --frame-period 10 --f0-floor 60 --mix
#
# (the script sets -r, -o, --format, --skip-existing, --shard and -j itself). The summary takes the
# time range, the units and the reading among them (--start, --end, --units, --reference,
# --follow-symlinks, --allow-truncated). It is made from the
# contours, which must then be in Hz: with --units other than hz, or KORVEL_FORMAT=pitchtier, each
# task makes its summary with `korvel stats` from the audio, with the same options.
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

"$korvel" f0 -r "$corpus" -o "$out" --format "$format" --skip-existing --shard "$task/$shards" -j "$jobs" "$@"

# What of the tool options the summary needs, and whether it can be made from the contours.
from_contours=yes
if [ "$format" = pitchtier ]; then from_contours=no; fi
summary_options=()  # the time range and units: all a summary of the contours needs
every_option=()     # all but --stats (f0's own): what a summary of the audio needs
while [ $# -gt 0 ]; do
  case $1 in
    --start | --end | --units | --reference)
      if [ "$1" = --units ] && [ "${2:-}" != hz ]; then from_contours=no; fi
      summary_options+=("$1" "${2:-}")
      every_option+=("$1" "${2:-}")
      shift $(($# > 1 ? 2 : 1))
      continue
      ;;
    --units=* | --start=* | --end=* | --reference=*)
      if [ "${1%%=*}" = --units ] && [ "${1#--units=}" != hz ]; then from_contours=no; fi
      summary_options+=("$1")
      every_option+=("$1")
      ;;
    --follow-symlinks | --allow-truncated)  # the same files, read as far as f0 read them
      summary_options+=("$1")
      every_option+=("$1")
      ;;
    --stats) ;;
    *) every_option+=("$1") ;;
  esac
  shift
done
[ "$from_contours" = yes ] || summary_options=("${every_option[@]}")

if [ "$summary" != none ]; then
  # This slice's summary, computed once: a requeued task whose table is already there keeps it.
  parts="$summary.parts"
  part="$parts/slice-$task-of-$shards.tsv"
  mkdir -p "$parts"
  if [ ! -e "$part" ]; then
    if [ "$from_contours" = yes ]; then
      echo "korvel-f0: summary of slice $task from the contours in $out"
      "$korvel" stats -r "$corpus" --contour "$out" --format tsv --shard "$task/$shards" -j "$jobs" --quiet \
        "${summary_options[@]}" >"$part.tmp.$$"
    else
      echo "korvel-f0: summary of slice $task from the audio (the contours are not in Hz)"
      "$korvel" stats -r "$corpus" --format tsv --shard "$task/$shards" -j "$jobs" --quiet \
        "${summary_options[@]}" >"$part.tmp.$$"
    fi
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
