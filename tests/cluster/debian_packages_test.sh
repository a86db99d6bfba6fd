#!/usr/bin/env bash
# The Debian packages, as a node administrator gets them: built with dpkg-buildpackage from debian/
# in a copy of the sources, checked with lintian (no error or warning may remain), installed with
# dpkg into a fresh root folder, and used from there: the tool, the Python package, and programs
# built against the library with pkg-config and with CMake.
#
#   debian_packages_test.sh SOURCE_DIR WORK_DIR KORVEL PYTHON
#
# KORVEL is the tool of this build tree, whose output the installed tool must match byte for byte.
# Exit status 77 (skipped) when the packaging tools are not installed.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
work=$2
reference_tool=$3
python=$4

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

for tool in dpkg-buildpackage dh dh_python3 lintian; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (apt-get install dpkg-dev debhelper dh-python lintian)"
done

jobs=${KORVEL_DEB_JOBS:-$(nproc)}
rm -rf "$work"
mkdir -p "$work/src"
work=$(cd "$work" && pwd)
started=$SECONDS

# A copy of the sources: the files git knows (committed or not, nothing it ignores), else all but
# the build trees.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
else
  tar -C "$source_dir" --exclude='./build*' -cf - . | tar -xf - -C "$work/src"
fi

# Source and binary packages; no tests inside the package build (the suite runs on its own), no
# debug symbol packages.
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noautodbgsym" dpkg-buildpackage -us -uc "-j$jobs") \
  >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (log: $work/build.log)"
fi
echo "packages built in $((SECONDS - started)) s"
changes=("$work"/korvel_*_*.changes)
packages=(libkorvel0 libkorvel-dev korvel python3-korvel)
debs=()
for p in "${packages[@]}"; do
  found=("$work/${p}"_*.deb)
  [ -f "${found[0]}" ] || fail "no package $p was built"
  debs+=("${found[0]}")
done

# lintian: errors and warnings fail; the informational tags are printed for the record.
if ! lintian --display-info --fail-on error,warning --tag-display-limit 0 "${changes[0]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors or warnings"
fi
grep -E '^[EWI]:' "$work/lintian.log" || echo "lintian: no tags"

# Installed into a fresh root with dpkg's own database there. The packages are unpacked, not
# configured: configuring would run the maintainer scripts (byte-compiling, ldconfig) in this
# system instead of the root. Their dependencies are checked against this system below.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-depends --unpack "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg could not install the packages into $root"; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p")" = "install ok unpacked" ] ||
    fail "$p is not installed in the root"
done

# Every dependency is met on this Debian system, so `apt install ./*.deb` works on a node like it.
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  IFS=',' read -ra groups <<<"$depends"
  for group in "${groups[@]}"; do
    met=0
    IFS='|' read -ra alternatives <<<"$group"
    for alternative in "${alternatives[@]}"; do
      read -r name op version <<<"$(echo "$alternative" | tr -d '()' | xargs)"
      name=${name%:any}
      case " ${packages[*]} " in *" ${name%:*} "*) met=1 && break ;; esac
      installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
      case $installed in "install ok installed "*) ;; *) continue ;; esac
      if [ -z "${op:-}" ] || dpkg --compare-versions "${installed##* }" "$op" "$version"; then
        met=1 && break
      fi
    done
    [ "$met" -eq 1 ] || fail "$(basename "$deb"): dependency '$group' is not met on this system"
  done
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
[ -f "$root/usr/share/man/man1/korvel.1.gz" ] || fail "the man page is missing"
[ -f "$root/usr/share/doc/korvel/copyright" ] || fail "the copyright file is missing"

# The installed tool: its version, and the contour of the bundled recording, byte for byte that of
# this build tree's tool.
speech=$source_dir/examples/speech.wav
version=$("$root/usr/bin/korvel" --version)
[ "$version" = "$("$reference_tool" --version)" ] || fail "installed tool says '$version'"
"$root/usr/bin/korvel" f0 "$speech" >"$work/installed.tsv"
"$reference_tool" f0 "$speech" >"$work/reference.tsv"
cmp "$work/installed.tsv" "$work/reference.tsv" || fail "the installed tool's contour differs from the build tree's"
echo "installed tool: $version, $(($(wc -l <"$work/installed.tsv") - 1)) frames as the build tree's tool"

# The installed Python package, imported from the root only, gives the same contour.
PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 "$python" - "$root" "$speech" \
  "$work/installed.tsv" <<'EOF'
import sys, wave
import numpy
import korvel

root, speech, tool_output = sys.argv[1:]
assert korvel.__file__.startswith(root), f"korvel imported from {korvel.__file__}"
with wave.open(speech) as w:
    samples = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.int16)
    fs = w.getframerate()
times, f0 = korvel.f0(samples, fs)
rows = numpy.loadtxt(tool_output, skiprows=1, ndmin=2)
assert numpy.array_equal(rows[:, 0], times) and numpy.array_equal(rows[:, 1], f0), "contours differ"
import importlib.metadata
assert importlib.metadata.version("korvel") == korvel.__version__, importlib.metadata.version("korvel")
assert importlib.metadata.metadata("korvel")["License"] == "MIT"
print(f"installed Python package {korvel.__version__}: the tool's contour, {f0.size} frames, its metadata")
EOF

# A program built against the root with pkg-config, linked to the installed shared library: the same
# contour again. The .pc file names /usr, so that on a node pkg-config drops the system's include
# folder; the root is reached as a sysroot.
pc_prefix=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=prefix korvel)
[ "$pc_prefix" = /usr ] || fail "the .pc file's prefix is $pc_prefix, not /usr"
[ -z "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags korvel)" ] ||
  fail "pkg-config gives include flags for /usr/include: $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags korvel)"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
flags=$(pkg-config --cflags --libs korvel)
read -ra flag_list <<<"$flags"
for flag in "${flag_list[@]}"; do
  case $flag in
    -I*) [ "$(realpath "${flag#-I}")" = "$root/usr/include" ] || fail "pkg-config gives $flag, not the root's headers" ;;
    -L*) [ "$(realpath "${flag#-L}")" = "$libdir" ] || fail "pkg-config gives $flag, not the root's library folder" ;;
  esac
done
c++ -std=c++20 "$source_dir/tests/cluster/package_consumer.cpp" "${flag_list[@]}" -Wl,-rpath,"$libdir" \
  -o "$work/package_consumer"
ldd "$work/package_consumer" >"$work/consumer.ldd"
grep -q "$libdir/libkorvel.so.0" "$work/consumer.ldd" || fail "the consumer does not load the root's library"
"$python" -c 'import sys, wave; w = wave.open(sys.argv[1]); sys.stdout.buffer.write(w.readframes(w.getnframes()))' \
  "$speech" >"$work/speech.raw"
"$work/package_consumer" "$work/speech.raw" 16000 >"$work/consumer.tsv"
cmp "$work/consumer.tsv" "$work/installed.tsv" || fail "the pkg-config consumer's contour differs from the tool's"
echo "pkg-config consumer: $flags"

# And with CMake's find_package(Korvel).
if ! { cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_RPATH="$libdir" && cmake --build "$work/cmake-consumer"; } >"$work/cmake-consumer.log" 2>&1; then
  cat "$work/cmake-consumer.log" >&2
  fail "the find_package(Korvel) consumer did not build"
fi
grep -q "$root/usr/lib/$multiarch/cmake/Korvel" "$work/cmake-consumer/CMakeCache.txt" ||
  fail "find_package(Korvel) did not find the root's package"
echo "find_package consumer: $("$work/cmake-consumer/consumer")"

echo "debian packages test passed in $((SECONDS - started)) s"
