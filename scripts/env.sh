# Shared by the scripts: where things build and how the compiler cache is shared between clones.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$repo"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolm-ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_NOHASHDIR=1
# TOLM_JOBS caps the build and test jobs when several builds share a machine.
jobs=${TOLM_JOBS:-$(nproc)}

# How scripts/test configures its build (scripts/run and scripts/build-cost use the same): clang without
# optimisation, which compiles this tree in about half of g++'s time at -O1 and -O0; the suite then runs about
# a tenth longer, far less than the compile saves.
test_cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=CI -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_CXX_FLAGS_CI=-O0 -DCMAKE_C_FLAGS_CI=-O0 -DTOLM_BUILD_TESTS=ON)
# How scripts/odr-check configures its build (scripts/build-cost --odr too): g++, whose link-time checks it
# needs, without optimisation.
odr_cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=CI -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
  -DCMAKE_CXX_FLAGS_CI=-O0 -DCMAKE_C_FLAGS_CI=-O0 -DTOLM_BUILD_TESTS=ON -DTOLM_ODR_CHECK=ON)

# How scripts/fuzz configures its build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# optimised as fuzzing wants it and with line tables for the reports; the tests are compiled only for the
# include check there (cmake/Tolm.cmake).
fuzz_cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=CI -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  "-DCMAKE_CXX_FLAGS_CI=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_CI=-O1 -gline-tables-only" -DTOLM_BUILD_TESTS=ON
  -DTOLM_FUZZ=ON)

# configure DIR FLAGS...: cmake -S repo -B DIR FLAGS. A directory configured with another C++ compiler starts
# over: CMake would drop its cache and, with it, the other settings given on that line.
configure() {
  local build=$1 want="" have="" flag
  shift
  for flag in "$@"; do
    [[ $flag == -DCMAKE_CXX_COMPILER=* ]] && want=$(readlink -f "$(command -v "${flag#*=}")")
  done
  if [ -n "$want" ] && [ -f "$build/CMakeCache.txt" ]; then
    have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
    have=$(readlink -f "$(command -v "$have")" || true)
    [ "$have" = "$want" ] || rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  cmake -S "$repo" -B "$build" "$@" >/dev/null
}
