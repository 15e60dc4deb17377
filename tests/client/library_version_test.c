/* The library's versions agree: what qivra_get_api_version reports, the public header's macros,
 * the loaded library's soname and file name, and the version of its pkg-config file and CMake
 * package. Usage: library_version_test <qivra_lumora.pc> <qivra_lumora-config-version.cmake> */
#define _GNU_SOURCE
#include <link.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qivra/qivra.h"

#define CHECK(c) do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

typedef struct library_t {
    char path[PATH_MAX];
    char soname[256];
} library_t;

static int find_library(struct dl_phdr_info *info, size_t size, void *data) {
    library_t *library = (library_t *)data;
    (void)size;
    if (strstr(info->dlpi_name, "libqivra_lumora.so") == NULL)
        return 0;
    snprintf(library->path, sizeof library->path, "%s", info->dlpi_name);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        const ElfW(Dyn) *dynamic = (const ElfW(Dyn) *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        ElfW(Addr) strtab = 0;
        ElfW(Addr) soname = 0;
        int has_soname = 0;
        for (; dynamic->d_tag != DT_NULL; ++dynamic) {
            if (dynamic->d_tag == DT_STRTAB)
                strtab = dynamic->d_un.d_ptr;
            if (dynamic->d_tag == DT_SONAME) {
                soname = dynamic->d_un.d_val;
                has_soname = 1;
            }
        }
        /* The loader relocates the string table's address in place; an unrelocated one is an
         * offset from the load address. */
        if (strtab != 0 && strtab < info->dlpi_addr)
            strtab += info->dlpi_addr;
        if (strtab != 0 && has_soname)
            snprintf(library->soname, sizeof library->soname, "%s", (const char *)(strtab + soname));
    }
    return 1;
}

/* The text after `key` on the first line of `path` that starts with it, without its line end. */
static int read_field(const char *path, const char *key, char *value, size_t size) {
    FILE *file = fopen(path, "r");
    char line[512];
    int found = 0;
    if (file == NULL)
        return 0;
    while (!found && fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, key, strlen(key)) == 0) {
            snprintf(value, size, "%s", line + strlen(key));
            value[strcspn(value, "\")\r\n")] = '\0';
            found = 1;
        }
    }
    fclose(file);
    return found;
}

int main(int argc, char **argv) {
    CHECK(argc == 3);
    qivra_version_t version;
    CHECK(qivra_get_api_version(&version) == QIVRA_ERROR_NO_ERROR);
    CHECK(version.major == QIVRA_API_VERSION_MAJOR);
    CHECK(version.minor == QIVRA_API_VERSION_MINOR);
    CHECK(version.revision == QIVRA_API_VERSION_PATCH);
    CHECK(version.build == QIVRA_API_VERSION_BUILD);

    char expected[64], soname[96], file_suffix[128];
    snprintf(expected, sizeof expected, "%d.%d.%d", version.major, version.minor, version.revision);
    snprintf(soname, sizeof soname, "libqivra_lumora.so.%d", version.major);
    snprintf(file_suffix, sizeof file_suffix, "/libqivra_lumora.so.%s", expected);

    library_t library = {{0}, {0}};
    CHECK(dl_iterate_phdr(find_library, &library) == 1);
    CHECK(strcmp(library.soname, soname) == 0);
    char real[PATH_MAX];
    CHECK(realpath(library.path, real) != NULL);
    CHECK(strlen(real) > strlen(file_suffix));
    CHECK(strcmp(real + strlen(real) - strlen(file_suffix), file_suffix) == 0);

    char field[256];
    CHECK(read_field(argv[1], "Version: ", field, sizeof field));
    CHECK(strcmp(field, expected) == 0);
    CHECK(read_field(argv[2], "set(PACKAGE_VERSION \"", field, sizeof field));
    CHECK(strcmp(field, expected) == 0);
    printf("library version test: %s, %s, %s\n", expected, library.soname, real);
    return 0;
}
