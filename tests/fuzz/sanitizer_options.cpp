// SPDX-License-Identifier: MIT
// What every fuzz target asks of AddressSanitizer: a small quarantine for
// freed memory, so that a job stays well under 100 MB. Freed blocks are
// still poisoned; only the most recent 16 MB of them are held back from reuse.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

// glibc's newlocale keeps no hold of the search path it builds from
// $LOCPATH (which the code-page target needs for its Latin-1 locale), and so
// leaks it at each call; that is no fault of the code under test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:argz_add_sep\nleak:argz_create_sep\n";
}
