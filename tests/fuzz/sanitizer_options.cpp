// What every fuzz target asks of AddressSanitizer: a small quarantine for
// freed memory, so that a job stays well under 100 MB. Freed blocks are
// still poisoned; only the most recent 16 MB of them are held back from reuse.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
