/* One runtime at a time. Two runtimes would both claim every tracker (neither serves it) and
 * append to the same log; the first to start holds an abstract unix socket name for its whole
 * life, and a later one, finding the name taken, refuses to start before it opens its log or
 * looks at USB. The kernel frees the name when the holder ends, however it ends, so no stale
 * lock is ever left behind. Abstract names belong to a network namespace: runtimes in different
 * namespaces do not see each other (nor do their clients). */
#ifndef QIVRA_RUNTIME_RUNTIME_INSTANCE_H
#define QIVRA_RUNTIME_RUNTIME_INSTANCE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The abstract socket name a running runtime holds (shown as "@qivra-platform-runtime-instance"
 * in /proc/net/unix and `ss -xa`). */
#define RUNTIME_INSTANCE_NAME "qivra-platform-runtime-instance"
/* Exit status of a runtime that refused to start because another one runs. */
#define RUNTIME_EXIT_ALREADY_RUNNING 3

/* Binds the instance name and keeps the socket open (close-on-exec) for the life of the process.
 * 0 on success. Otherwise writes one line naming the cause, prefixed with `program`, to standard
 * error and returns RUNTIME_EXIT_ALREADY_RUNNING when another runtime holds the name, 1 when the
 * name could not be bound for another reason. */
int runtime_claim_instance(const char *program);

#ifdef __cplusplus
}
#endif

#endif
