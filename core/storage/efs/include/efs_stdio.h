/*
 * Flash file system, upper half: ring-buffer "stdio" streams over a
 * descriptor. Writes are copied into a ring and go to the file in runs of
 * whole transfer blocks (the volume's block size, at most 16 blocks a
 * write), either from the writing task when the ring is full (a
 * synchronous stream) or from a writer task of the stream's own, which
 * the writing task wakes after each piece (an asynchronous stream: only
 * the task that opened it may write to it). Reads, seeks and the close
 * first wait until everything written is in the file. Mode letter 'u'
 * protects the file with a rollback record: the old bytes of every region
 * are saved before it is changed, and a reset before the close gives the
 * file back as it was at the open.
 *
 * Ownership: efs_efopen allocates the stream and its ring from the
 * firmware heap and opens the descriptor; efs_efclose gives all of it
 * back (and ends the writer task). A stream is used by one task at a time
 * (its writer task aside); nothing here takes a lock of its own, the file
 * calls below take the file system's.
 *
 * Results: a stream that is not one (wrong magic) gives efs_errno 5; a
 * stream whose error flag is set (a write to the file failed, or a seek)
 * gives 1009; a write from another task than the owner of an
 * asynchronous stream gives 1001; a rollback region that could not be
 * saved gives 304 and writes nothing.
 */
#ifndef EFS_STDIO_H
#define EFS_STDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_STDIO_MAGIC 0x279B3F1Au

typedef struct efs_stdio_stream efs_stdio_stream;

/* Opens `path` as a stream with a stream mode string ('r', 'w' or 'a',
 * then '+' and 'u', as the buffered streams take them). ring_bytes: the
 * ring's size, a power of two of at least the volume's block size (0: four
 * blocks); async: nonzero gives the stream a writer task. 'u' needs a
 * stream that reads and keeps the file's contents at the open ("r+" or
 * "a+"): the old bytes are read back through it. -> the stream, or null
 * with efs_errno (5 for a bad mode, size or 'u', the open's code
 * otherwise). */
efs_stdio_stream *efs_efopen(const char *path, const char *mode, uint32_t ring_bytes, int async);

/* -> the items of `size` octets written (copied into the ring) or read. */
uint32_t efs_efwrite(const void *buf, uint32_t size, uint32_t count, efs_stdio_stream *stream);
uint32_t efs_efread(void *buf, uint32_t size, uint32_t count, efs_stdio_stream *stream);
/* whence 0 from the start, 1 from the position, 2 from the end. -> 0 or
 * -1; a failed seek leaves the stream in error. */
int efs_efseek(efs_stdio_stream *stream, int32_t offset, int whence);
/* Writes what the ring holds, closes the descriptor, ends the rollback
 * record and frees the stream. -> 0, or -1 when a write or the close
 * failed (the stream is freed all the same). */
int efs_efclose(efs_stdio_stream *stream);

#ifdef __cplusplus
}
#endif
#endif
