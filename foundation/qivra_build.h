/* The one build switch of the sources shared by the runtime and the client library.
 *
 * Every shared source includes this header first. The build system defines exactly one of
 * QIVRA_BUILD_RUNTIME and QIVRA_BUILD_CLIENT for each compilation; anything else stops the
 * build here, so no file can silently fall into a default. Sites test the one predicate
 * QIVRA_IS_CLIENT_BUILD (1 in the client library, 0 in the runtime), never the raw macros. */
#ifndef QIVRA_FOUNDATION_QIVRA_BUILD_H
#define QIVRA_FOUNDATION_QIVRA_BUILD_H

#if defined(QIVRA_BUILD_RUNTIME) && defined(QIVRA_BUILD_CLIENT)
#error "both QIVRA_BUILD_RUNTIME and QIVRA_BUILD_CLIENT are defined; a build is one or the other"
#elif !defined(QIVRA_BUILD_RUNTIME) && !defined(QIVRA_BUILD_CLIENT)
#error "neither QIVRA_BUILD_RUNTIME nor QIVRA_BUILD_CLIENT is defined; the build must choose one"
#endif

#if defined(QIVRA_BUILD_CLIENT)
#define QIVRA_IS_CLIENT_BUILD 1
#else
#define QIVRA_IS_CLIENT_BUILD 0
#endif

#endif
