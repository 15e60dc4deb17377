/* One runtime at a time. Two runtimes would both claim every tracker (neither serves it) and
 * append to the same log; the first to start holds a lock for its whole life, and a later one,
 * finding it taken, refuses to start before it opens its log or looks at USB.
 *
 * The lock is a file that only the runtime's users can open, in a directory only they can write:
 * root and the service user share the service user's home (root's storage base while that does
 * not exist), any other user has its own storage base. Its name carries the network namespace,
 * where the runtime's clients meet it, so runtimes in different namespaces do not see each other.
 * The kernel drops the lock when the holder ends, however it ends, so no stale claim is left.
 *
 * A plain user's runtime also refuses while the lock of root's and the service user's place is
 * held, which it sees in the kernel's table of locks without opening the file: that lock no other
 * user can take, and root's runtime holds it from start to end, so whatever another user does
 * with the instance name below, and however fast, a plain user's runtime never starts beside it.
 *
 * Every runtime also holds an abstract unix socket name, so that one whose lock lies elsewhere
 * (a plain user's while the service runs) finds it. A process of any other user may bind that
 * name first: it is named by its uid on standard error and does not keep the runtime down, and
 * the runtime takes the name as soon as that process lets it go. */
#ifndef QIVRA_RUNTIME_RUNTIME_INSTANCE_H
#define QIVRA_RUNTIME_RUNTIME_INSTANCE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The abstract socket name a running runtime holds (shown as "@qivra-platform-runtime-instance"
 * in /proc/net/unix and `ss -xa`). */
#define RUNTIME_INSTANCE_NAME "qivra-platform-runtime-instance"
/* Exit status of a runtime that refused to start because another one, of root, of the service
 * user or of its own user, runs. */
#define RUNTIME_EXIT_ALREADY_RUNNING 3

/* Takes the lock and the instance name and keeps both (close-on-exec) for the life of the
 * process. 0 on success, also when the name is held by another user's process or when there is
 * no directory for the lock (each said on standard error, prefixed with `program`). Otherwise
 * writes one line naming the cause to standard error and returns RUNTIME_EXIT_ALREADY_RUNNING
 * when another runtime holds the lock or the name, 1 when the lock file cannot be used. */
int runtime_claim_instance(const char *program);

/* The holder of the instance name that runtime_claim_instance passed by, as a line for the log
 * (without the program's name); empty when there was none. */
const char *runtime_instance_note(void);

/* When runtime_claim_instance passed by another user's hold of the instance name, tries to take
 * the name about once a second from now on, on a thread of its own, and logs when it has it.
 * Called once the log is open; nothing happens otherwise. */
void runtime_instance_keep_claiming(void);
/* Ends those tries (before the log closes); the name, once taken, is kept. */
void runtime_instance_stop_claiming(void);

#ifdef __cplusplus
}
#endif

#endif
