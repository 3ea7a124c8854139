# asan_build <jobs> [targets...]: the clang ASan+UBSan build in build/asan, which makes both the
# unit tests and the libFuzzer targets (all targets by default). Sanitizer reports need file and
# line only: line tables build faster than full debug info.
asan_build() {
  local jobs=$1; shift
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DHALVIK_SANITIZE=address -DHALVIK_FUZZ=ON >/dev/null
  cmake --build build/asan -j "$jobs" "${targets[@]}"
}
