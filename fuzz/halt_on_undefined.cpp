// Linked into every fuzz target: the library is built with recoverable undefined-behaviour
// checks, and a fuzzer must stop at the first one found, as at a crash, to keep its input.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
