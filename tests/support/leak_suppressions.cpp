// SPDX-License-Identifier: MIT
// glibc's newlocale keeps no hold of the search path it builds from
// $LOCPATH (which the unit tests set for their Latin-1 locale), and so leaks
// it at each call (the C interface makes a UTF-8 locale once a thread); that
// is no fault of the code under test. Read by LeakSanitizer only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:argz_add_sep\nleak:argz_create_sep\n";
}
