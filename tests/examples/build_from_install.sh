#!/usr/bin/env bash
# Builds the sample batch program the way its users build it: from an install
# of the build tree into a fresh prefix, which is then moved (an installed
# package must not depend on where it was made), with nothing but
# CMAKE_PREFIX_PATH; and a small program through pkg-config, from the same
# prefix.
#   build_from_install.sh <build tree> <source tree> <sample folder> <work folder>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
sample=$(cd "$3" && pwd)
work=$4

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# No path of the trees the package came from.
if grep -rlF -e "$build" -e "$source" -e "$work/installed" "$prefix/include" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
  fail "the files above name the build, the source or the install folder"
fi

# Nothing of this machine's environment may stand in for the prefix.
unset CMAKE_PREFIX_PATH batchlink_DIR PKG_CONFIG_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH
# ccache through the environment, so that the command lines stay the user's.
if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=ccache; fi

cmake -S "$sample" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "the sample does not configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the sample does not build"; }
[ -x "$work/build/first_batch" ] || fail "no first_batch in $work/build"

# A project that finds jsoncpp for itself before batchlink.
mkdir -p "$work/with_jsoncpp"
cat >"$work/with_jsoncpp/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(with_jsoncpp LANGUAGES CXX)
find_package(jsoncpp CONFIG REQUIRED)
find_package(batchlink CONFIG REQUIRED)
EOF
cmake -S "$work/with_jsoncpp" -B "$work/with_jsoncpp/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/with_jsoncpp.log" 2>&1 ||
  { cat "$work/with_jsoncpp.log"; fail "find_package(batchlink) after find_package(jsoncpp) fails"; }

# pkg-config: a program compiled, linked and run.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags batchlink)"
read -r -a libs <<<"$(pkg-config --libs batchlink)"

# Every installed header compiles on its own from the install alone: none
# reaches a header that stayed behind in the source tree.
while IFS= read -r header; do
  printf '#include "%s"\n' "$header" | c++ "${cflags[@]}" -x c++ -fsyntax-only - ||
    fail "the installed $header does not compile on its own"
done < <(cd "$prefix/include/batchlink" && find . -name '*.h' | sed 's|^\./||' | sort)
# A program through pkg-config, reading the constants the library shares with it.
cat >"$work/tiny.cc" <<'EOF'
#include "batchlink.h"
#include "utils/constants.h"
int main() {
  vek::web::Batchlink link;
  if (link.serviceWsClient->base_url() != vek::ws_base_url + ":5555") return 1;
  return link.b_busy("/none") ? 1 : 0;
}
EOF
# CXXFLAGS and LDFLAGS as a user's build would pass them (the sanitizer runs
# set them, and a program must be built as the library was).
${CMAKE_CXX_COMPILER_LAUNCHER:-} c++ ${CXXFLAGS:-} "${cflags[@]}" -c "$work/tiny.cc" -o "$work/tiny.o" ||
  fail "the pkg-config flags do not compile a program"
c++ ${LDFLAGS:-} "$work/tiny.o" "${libs[@]}" -o "$work/tiny" || fail "the pkg-config flags do not link a program"
LD_LIBRARY_PATH=$prefix/lib "$work/tiny" || fail "the program built with the pkg-config flags does not run"
echo "built $work/build/first_batch from $prefix"
