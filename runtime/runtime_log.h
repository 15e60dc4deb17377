/* The runtime's log writer: lines "date time.mmm [L] text" to standard output and to pr_log0.txt
 * in the storage directory, rotated through pr_log1..pr_log4 past 6 MiB, and their retrieval.
 *
 * Thread-safe once `runtime_log_init` has run: every writer and the retrieval take the log mutex.
 * Lines written before it (or after `runtime_log_shutdown`) are written unlocked, which only the
 * main thread does while no other thread runs. */
#ifndef QIVRA_RUNTIME_RUNTIME_LOG_H
#define QIVRA_RUNTIME_RUNTIME_LOG_H

#include "ipc/zozo.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_LOG_FILE_COUNT 5
/* A write that leaves pr_log0.txt above this many bytes rotates the files. */
#define RUNTIME_LOG_ROTATE_BYTES 6291456L
#define RUNTIME_LOG_LINE_SIZE 1024
#define RUNTIME_LOG_TIMESTAMP_SIZE 40
/* A storage directory whose length plus 14 reaches this keeps no log files (standard output
 * only). */
#define RUNTIME_LOG_PATH_LIMIT 512

/* Creates the log's own sif context and its mutex; false when either cannot be made. */
bool runtime_log_init(void);
/* Closes the current log file, destroys the mutex and the context. */
void runtime_log_shutdown(void);

/* Writes "YYYY-MM-DD HH:MM:SS.mmm" of the wall clock in local time into `buffer`. 0, or -1 when
 * the local time cannot be computed or the buffer is too small (the buffer is then unchanged). */
int runtime_log_timestamp(char *buffer, size_t size);

/* Path of log file `number` (0 newest .. 4 oldest) in the storage directory; empty when there is
 * no storage directory or it is too long (see RUNTIME_LOG_PATH_LIMIT): log lines then go to
 * standard output only, never to a file in the working directory. */
void runtime_log_path(int number, char *buffer, size_t size);

/* With `journal` set, each line goes to standard output without its time stamp and level letter,
 * behind the syslog priority prefix ("<3>" error, "<4>" warning, "<6>" information, "<7>"
 * debug) that systemd's journal reads, so the journal holds each line once with one time stamp;
 * the log files keep the full form. Set before `runtime_start`. */
void runtime_log_set_journal_output(bool journal);

/* Writes one finished line (without its newline) to the log file and standard output, rotating
 * when the file passed RUNTIME_LOG_ROTATE_BYTES. */
void runtime_log_write(const char *line);
/* Formats "timestamp [L] text" (cut to RUNTIME_LOG_LINE_SIZE) and writes it. */
void runtime_log_line(zozo_log_level_t level, const char *text);

/* Log function of the runtime's `zozo_log_t`: ignores a null text and levels above debug. */
void runtime_log_callback(void *user, zozo_log_level_t level, const char *text);
/* Log-retrieval function of the runtime's `zozo_log_t`: calls `receiver` once with the log files
 * that can be read whole (possibly none); nothing happens when `log` or `receiver` is null. The
 * files are opened together under the log mutex and read after it is released, each up to the
 * size it had when opened, so writers do not wait for the reading. */
void runtime_log_retrieve(const zozo_log_t *log, platmod_log_files_receiver_t receiver,
                          void *context);

#ifdef __cplusplus
}
#endif

#endif
