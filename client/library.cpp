// The client library's own translation unit; its modules are linked in whole.
extern "C" const char *qivra_library_build(void) { return "libqivra_lumora"; }
