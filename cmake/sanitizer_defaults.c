/* Runtime options of the sanitizer builds, compiled into every executable so
   that they hold in child processes whatever environment those are given.
   Options in ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS or TSAN_OPTIONS are
   applied on top of these. */

#if defined(RAVLIN_SANITIZER_KIND_address)
const char* __asan_default_options(void);
const char* __asan_default_options(void) {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options(void);
const char* __ubsan_default_options(void) { return "print_stacktrace=1"; }

/* Known leaks that are being fixed elsewhere. Each entry goes when its fix
   lands; nothing else belongs here.
   - The application handle holds its managed observables, whose emit closures
     hold the handle: every application stays alive until exit. Everything
     reachable from the handle's shared state is suppressed with it.
   - Debian's libgit2 1.5.1 does not free the PCRE2 match data of a regular
     expression test that fails to match; it still runs such tests over the
     configuration when a clone or fetch asks for credentials. The stack shows
     no libgit2 frame (built without frame pointers), so the entry names
     PCRE2, which only libgit2 and the secret scanner's regular-expression
     engine use. */

/* Suppressed leaks are not listed at exit: tests compare what children write
   to standard error. */
const char* __lsan_default_options(void);
const char* __lsan_default_options(void) { return "print_suppressions=0"; }

const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) {
  return "leak:ravlin::platform::AppHandle::create\n"
         "leak:libpcre2-8.so\n";
}
#endif

#if defined(RAVLIN_SANITIZER_KIND_thread)
const char* __tsan_default_options(void);
const char* __tsan_default_options(void) { return "second_deadlock_stack=1"; }
#endif
