// fontconfig keeps its caches until the process ends, and Qt never frees them: not ours to fix.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
