// Allocation failures are part of what these tests check: under the sanitizers a request that
// cannot be met must return null, as malloc does, instead of ending the program.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
