/*
 * Built-in sanitizer settings for the sanitizer builds made by
 * scripts/sanitize.sh, which links this object into every executable of
 * those builds. Programs started with a cleaned environment (the shell under
 * the integration tests) still stop at the first finding and still use the
 * suppression files. Settings in ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS
 * and TSAN_OPTIONS are applied on top of these.
 *
 * NIMBEL_SANITIZER_DIR is the absolute path of this directory, given on the
 * compiler's command line.
 */
#ifndef NIMBEL_SANITIZER_DIR
#error "compile with -DNIMBEL_SANITIZER_DIR=\"<absolute path of sanitizers/>\""
#endif

#define NIMBEL_VISIBLE __attribute__((visibility("default"), used))

NIMBEL_VISIBLE const char* __asan_default_options(void) {
    return "halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0:malloc_context_size=40";
}

NIMBEL_VISIBLE const char* __lsan_default_options(void) {
    return "suppressions=" NIMBEL_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

NIMBEL_VISIBLE const char* __ubsan_default_options(void) {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" NIMBEL_SANITIZER_DIR "/ubsan.supp";
}

NIMBEL_VISIBLE const char* __tsan_default_options(void) {
    return "halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=" NIMBEL_SANITIZER_DIR
           "/tsan.supp";
}
