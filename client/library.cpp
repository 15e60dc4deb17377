// The client library's own translation unit; its modules are linked in whole and the export
// list (cmake/qivra_lumora.map) decides what leaves it.
