# Shared by the scripts: where things build and how the compiler cache is shared between clones.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$repo"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolm-ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

# How scripts/test configures its build (scripts/run and scripts/build-cost use the same): clang without
# optimisation, which compiles this tree in about half of g++'s time at -O1 and -O0; the suite then runs about
# a tenth longer, far less than the compile saves. scripts/odr-check builds the engine with g++, whose
# link-time checks it needs.
test_cmake_flags=(-G Ninja -DCMAKE_BUILD_TYPE=CI -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_CXX_FLAGS_CI=-O0 -DCMAKE_C_FLAGS_CI=-O0 -DTOLM_BUILD_TESTS=ON)
