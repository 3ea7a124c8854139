# tier_build <tier> <jobs>: builds what a test tier runs (release, asan, tsan or windows), in its
# own build folder. Needs the repository root as the working folder.
source scripts/lib/asan-build.sh

tier_build() {
  local tier=$1 jobs=$2
  # Sanitizer reports need file and line only: line tables build faster than full debug info.
  local line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
  case $tier in
    release)
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
      cmake --build build/release -j "$jobs" ;;
    asan)
      asan_build "$jobs" ;;
    tsan)
      cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${line_tables[@]}" \
        -DCMAKE_CXX_FLAGS=-O1 -DHALVIK_SANITIZE=thread >/dev/null
      cmake --build build/tsan -j "$jobs" ;;
    windows)
      bash scripts/windows-tier build "$jobs" ;;
    *)
      echo "tier_build: no tier $tier" >&2
      return 1 ;;
  esac
}
