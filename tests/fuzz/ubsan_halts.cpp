// Linked into every fuzz target: undefined behaviour ends the run at its first report, as a
// memory error does, so that libFuzzer keeps the input and the run fails. (The sanitizer build
// lets undefined behaviour go on by default; UBSAN_OPTIONS still overrides this.)
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
