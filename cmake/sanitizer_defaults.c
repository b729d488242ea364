/* Runtime options of the sanitizer builds, compiled into every executable so
   that they hold in child processes whatever environment those are given.
   Options in ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS or TSAN_OPTIONS are
   applied on top of these. */

#if defined(RAVLIN_SANITIZER_KIND_address)
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"; }

const char* __ubsan_default_options(void);
const char* __ubsan_default_options(void) { return "print_stacktrace=1"; }

#endif

#if defined(RAVLIN_SANITIZER_KIND_thread)
const char* __tsan_default_options(void);
const char* __tsan_default_options(void) { return "second_deadlock_stack=1"; }
#endif
