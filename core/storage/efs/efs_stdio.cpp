// Ring-buffer stdio streams (efs_stdio.h).
//
// The ring's indices run modulo twice its size, so that full (head and
// tail a size apart) and empty (equal) differ; the free space is the size
// less the bytes in use. The writing task alone moves the head, the
// drain (the writing task's or the writer task's) alone moves the tail;
// both are atomics, the bytes between them written before the head moves
// and read before the tail does. After an open, a seek and a read the ring
// is empty with head and tail at the position's offset within a transfer
// block, so every write to the file starts where the file's blocks do.
//
// The writer task of an asynchronous stream waits on its signal object
// for kWake (more bytes, or the stream closes: kStop) and sets kRoom
// after every write it makes; the writing task clears kRoom, looks again
// and only then waits, so no wake-up is lost.
//
// A protected stream ('u') saves the old bytes of a region through its own
// descriptor, which moves that descriptor's position: the ring is emptied
// first, so no byte still waiting in it is written at the moved position.
#include "efs_stdio.h"

#include <atomic>
#include <cstring>

#include "efs.h"
#include "efs_estdio.h"
#include "efs_internal.h"
#include "err.h"
#include "memheap.h"
#include "zelt.h"

struct efs_stdio_writer;

struct efs_stdio_stream {
  uint32_t magic;
  int32_t fd;
  uint32_t mode;                 // kReadable, kWritable and their saved copies
  std::atomic<uint32_t> error;   // a write to the file failed, or a seek
  uint32_t pos;                  // the stream's position: the file's plus what the ring holds
  efs_stdio_writer *writer;      // null: a synchronous stream
  zelt_signal_t *signal;         // the writer's signal object, and its wake-up mask
  uint32_t mask;
  std::atomic<uint32_t> head, tail;
  uint32_t size;                 // of the ring: a power of two
  uint32_t block;                // transfer block: the volume's block size
  uint8_t *ring;
  efs_rollback_rec rollback;
  bool protect;
};

struct efs_stdio_writer {
  zelt_thread_t thread;
  zelt_thread_t owner;  // the only task that may write
  zelt_signal_t signal;
};

namespace {

constexpr uint32_t kSavedReadable = 0x02, kSavedWritable = 0x04, kReadable = 0x08, kWritable = 0x10;
constexpr uint32_t kWake = 0x1, kRoom = 0x2, kStop = 0x4;
constexpr uint32_t kBlocksPerWrite = 16;
constexpr uint32_t kDefaultRingBlocks = 4;
constexpr uint32_t kWriterStack = 4096;
constexpr uint32_t kCreateMode = 0666;
constexpr const char *kFile = "efs_stdio";

bool valid(const efs_stdio_stream *s) { return s != nullptr && s->magic == EFS_STDIO_MAGIC; }

uint32_t wrap(const efs_stdio_stream *s, uint32_t index) { return index & (2 * s->size - 1); }
uint32_t used(const efs_stdio_stream *s) {
  return wrap(s, s->head.load(std::memory_order_acquire) - s->tail.load(std::memory_order_acquire));
}
uint32_t room(const efs_stdio_stream *s) { return s->size - used(s); }

// Writes the ring's bytes to the file until it is empty or a write fails
// (which sets the error flag); the writer task wakes the writing task
// after each write.
void drain(efs_stdio_stream *s) {
  while (!s->error.load() && used(s) != 0) {
    const uint32_t tail = s->tail.load(std::memory_order_relaxed);
    const uint32_t off = tail & (s->size - 1);
    uint32_t n = used(s);
    if (n > s->size - off) n = s->size - off;
    if (n > kBlocksPerWrite * s->block) n = kBlocksPerWrite * s->block;
    const int32_t w = efs_write(s->fd, s->ring + off, n);
    if (w < 1) {
      s->error.store(1);
    } else {
      s->tail.store(wrap(s, tail + static_cast<uint32_t>(w)), std::memory_order_release);
    }
    if (s->writer) zelt_signal_set(&s->writer->signal, kRoom);
  }
  if (s->writer) zelt_signal_set(&s->writer->signal, kRoom);
}

void writer_main(void *arg) {
  auto *s = static_cast<efs_stdio_stream *>(arg);
  for (;;) {
    const uint32_t got = zelt_signal_wait(&s->writer->signal, kWake | kStop, ZELT_SIGNAL_ANY);
    zelt_signal_clear(&s->writer->signal, kWake);
    drain(s);
    if (got & kStop) return;
  }
}

// Until `done` holds for the stream: the writing task drains itself, or
// wakes the writer task and waits for it to make progress.
template <typename Done>
void wait_for(efs_stdio_stream *s, Done done) {
  if (s->writer == nullptr) {
    if (!done()) drain(s);
    return;
  }
  for (;;) {
    zelt_signal_clear(&s->writer->signal, kRoom);
    if (done() || s->error.load()) return;
    zelt_signal_set(&s->writer->signal, kWake);
    zelt_signal_wait(&s->writer->signal, kRoom, ZELT_SIGNAL_ANY);
  }
}

void settle(efs_stdio_stream *s) {
  wait_for(s, [s] { return used(s) == 0; });
}

// The ring empty and aligned with the file's transfer blocks at pos.
void realign(efs_stdio_stream *s) {
  const uint32_t at = s->pos & (s->block - 1);
  s->tail.store(at);
  s->head.store(at);
}

// -> 0 when the stream may be used, else the error number.
int32_t usable(const efs_stdio_stream *s) {
  if (!valid(s)) return EFS_EINVAL;
  if (s->error.load()) return EFS_EBADF;
  return 0;
}

void stop_writer(efs_stdio_stream *s) {
  if (s->writer == nullptr) return;
  zelt_signal_set(&s->writer->signal, kStop);
  zelt_thread_join(s->writer->thread, nullptr);
  zelt_signal_destroy(&s->writer->signal);
  zelt_free(s->writer);
  s->writer = nullptr;
}

void release(efs_stdio_stream *s) {
  s->magic = 0;
  zelt_free(s->ring);
  s->~efs_stdio_stream();
  zelt_free(s);
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Failed calls: efs_errno set, nothing done.
efs_stdio_stream *no_stream(int32_t code) {
  efs_errno = code;
  return nullptr;
}
uint32_t no_items(int32_t code) {
  efs_errno = code;
  return 0;
}

}  // namespace

extern "C" efs_stdio_stream *efs_efopen(const char *path, const char *mode, uint32_t ring_bytes, int async) {
  uint32_t oflag = 0, flags = 0;
  if (!path || efs_estdio_parse_mode(mode, &oflag, &flags) != 0) return no_stream(EFS_EINVAL);
  const bool reads = flags & EFS_ESTDIO_READ, writes = flags & EFS_ESTDIO_WRITE;
  const bool protect = flags & EFS_ESTDIO_ROLLBACK;
  // The old bytes of a protected region are read back through the stream:
  // one that cannot read, or whose open emptied the file, has none to save.
  if (protect && ((writes && !reads) || mode[0] == 'w')) return no_stream(EFS_EINVAL);
  struct efs_statvfs v {};
  if (efs_statvfs("/", &v) != 0) return nullptr;
  const uint32_t block = v.f_bsize;
  const uint32_t size = ring_bytes ? ring_bytes : kDefaultRingBlocks * block;
  if (!power_of_two(block) || !power_of_two(size) || size < block) return no_stream(EFS_EINVAL);

  efs_rollback_rec rb{0, -1};
  if (protect && efs_rollback_begin(path, &rb) != 0) return nullptr;
  const int fd = efs_open(path, oflag, kCreateMode);
  auto *mem = static_cast<efs_stdio_stream *>(fd >= 0 ? zelt_malloc(sizeof(efs_stdio_stream)) : nullptr);
  auto *ring = static_cast<uint8_t *>(mem ? zelt_malloc(size) : nullptr);
  if (!ring) {
    const int32_t e = fd >= 0 ? EFS_ENOSPC : efs_errno;
    zelt_free(mem);
    if (fd >= 0) efs_close(fd);
    if (protect) efs_rollback_end(&rb);
    efs_errno = e;
    return nullptr;
  }
  auto *s = new (mem) efs_stdio_stream{};
  s->fd = fd;
  s->mode = (reads ? kReadable | kSavedReadable : 0) | (writes ? kWritable | kSavedWritable : 0);
  s->size = size;
  s->block = block;
  s->ring = ring;
  s->rollback = rb;
  s->protect = protect;
  if (flags & EFS_ESTDIO_APPEND) {
    const int32_t end = efs_lseek(fd, 0, 2);
    s->pos = end > 0 ? static_cast<uint32_t>(end) : 0;
  }
  realign(s);
  s->magic = EFS_STDIO_MAGIC;
  if (async) {
    auto *w = static_cast<efs_stdio_writer *>(zelt_calloc(1, sizeof(efs_stdio_writer)));
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "efs_stdio_writer");
    zelt_thread_attr_set_priority(&a, static_cast<uint32_t>(zelt_thread_get_current_priority()));
    zelt_thread_attr_set_stack_size(&a, kWriterStack);
    bool started = w != nullptr && zelt_signal_init(&w->signal) == 0;
    if (started) {
      w->owner = zelt_thread_get_id();
      s->writer = w;
      s->signal = &w->signal;
      s->mask = kWake;
      started = zelt_thread_create(&w->thread, &a, writer_main, s) == ZELT_EOK;
    }
    if (!started) {
      if (w) zelt_signal_destroy(&w->signal);
      zelt_free(w);
      s->writer = nullptr;
      efs_close(fd);
      if (protect) efs_rollback_end(&rb);
      release(s);
      efs_errno = EFS_ENOSPC;
      return nullptr;
    }
  }
  return s;
}

extern "C" uint32_t efs_efwrite(const void *buf, uint32_t size, uint32_t count, efs_stdio_stream *s) {
  if (const int32_t e = usable(s); e != 0) return no_items(e);
  if (!(s->mode & kWritable)) return no_items(EFS_EBADF);
  if (s->writer && zelt_thread_get_id() != s->writer->owner) return no_items(EFS_EPERM);
  const uint64_t total64 = static_cast<uint64_t>(size) * count;
  if (!buf || total64 > 0xFFFFFFFFu) return no_items(EFS_EINVAL);
  const auto total = static_cast<uint32_t>(total64);
  if (total == 0) return 0;
  if (s->protect) {
    settle(s);
    if (s->error.load()) return no_items(EFS_EBADF);
    if (efs_rollback_save(s->rollback.descriptor, s->fd, total, s->pos) != 0) return no_items(EFS_EROLLBACK);
  }
  const auto *src = static_cast<const uint8_t *>(buf);
  uint32_t copied = 0;
  while (copied < total) {
    if (room(s) == 0) wait_for(s, [s] { return room(s) != 0; });
    if (s->error.load()) break;
    uint32_t piece = room(s);
    if (piece > total - copied) piece = total - copied;
    if (piece > s->size) {
      static const err_const_type rec = {static_cast<uint16_t>(__LINE__), "(count) <= (stream->bufsize)", kFile};
      err_fatal(&rec, piece, s->size, 0);
    }
    const uint32_t head = s->head.load(std::memory_order_relaxed);
    const uint32_t off = head & (s->size - 1);
    const uint32_t first = piece < s->size - off ? piece : s->size - off;
    std::memcpy(s->ring + off, src + copied, first);
    std::memcpy(s->ring, src + copied + first, piece - first);
    s->head.store(wrap(s, head + piece), std::memory_order_release);
    s->pos += piece;
    copied += piece;
    if (s->writer) zelt_signal_set(&s->writer->signal, kWake);
  }
  if (copied < total) efs_errno = EFS_EBADF;
  return copied / size;
}

extern "C" uint32_t efs_efread(void *buf, uint32_t size, uint32_t count, efs_stdio_stream *s) {
  if (const int32_t e = usable(s); e != 0) return no_items(e);
  if (!(s->mode & kReadable)) return no_items(EFS_EBADF);
  const uint64_t total64 = static_cast<uint64_t>(size) * count;
  if (!buf || total64 > 0xFFFFFFFFu) return no_items(EFS_EINVAL);
  const auto total = static_cast<uint32_t>(total64);
  if (total == 0) return 0;
  settle(s);
  if (s->error.load()) return no_items(EFS_EBADF);
  auto *dst = static_cast<uint8_t *>(buf);
  uint32_t got = 0;
  while (got < total) {
    const int32_t n = efs_read(s->fd, dst + got, total - got);
    if (n < 1) break;
    got += static_cast<uint32_t>(n);
  }
  s->pos += got;
  realign(s);
  return got / size;
}

extern "C" int efs_efseek(efs_stdio_stream *s, int32_t offset, int whence) {
  if (const int32_t e = usable(s); e != 0) return efs_result(-e);
  settle(s);
  const int32_t at = s->error.load() ? -1 : efs_lseek(s->fd, offset, whence);
  if (at < 0) {
    const int32_t e = s->error.load() ? EFS_EBADF : efs_errno;
    s->mode &= ~(kReadable | kWritable);
    s->error.store(1);
    efs_errno = e;
    return -1;
  }
  s->mode |= ((s->mode & kSavedReadable) ? kReadable : 0) | ((s->mode & kSavedWritable) ? kWritable : 0);
  s->pos = static_cast<uint32_t>(at);
  realign(s);
  return 0;
}

extern "C" int efs_efclose(efs_stdio_stream *s) {
  if (!valid(s)) return efs_result(-EFS_EINVAL);
  int result = 0;
  if (!s->error.load()) settle(s);
  int32_t e = 0;
  if (s->error.load()) {
    result = -1;
    e = EFS_EBADF;
  }
  stop_writer(s);
  if (efs_close(s->fd) != 0) {
    result = -1;
    e = efs_errno;
  }
  if (s->protect) efs_rollback_end(&s->rollback);
  release(s);
  if (result != 0) efs_errno = e;
  return result;
}
