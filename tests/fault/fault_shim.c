/* A fault injector for tests, loaded into a program with LD_PRELOAD; never part of
 * a program that is shipped. It stands in front of the C library's file calls
 * (open, openat, pread, preadv, pwrite, write, lseek, mkdir and mmap, with their *64
 * names), numbers the calls that concern the files under one directory, and can
 * make one of them fail with a chosen errno without reaching the file, or cut a file
 * short just before one of them.
 *
 * Set in the environment of the program:
 *   FAULT_SHIM_ROOT     path prefix: a file opened or a directory made under it takes
 *                       part, and so does every call on a descriptor opened there.
 *                       Other files (and standard input, output and error) never
 *                       do, so that the numbering does not depend on what libraries
 *                       read or on how much the program prints.
 *   FAULT_SHIM_TRACE    file to which one line per call taking part is appended,
 *                       "<number> <call> <path>", the path as opened.
 *   FAULT_SHIM_FAIL_AT  number (from 1) of the call to fail; no call fails without it.
 *   FAULT_SHIM_ERRNO    the errno of that failure (default EIO).
 *   FAULT_SHIM_NO_MMAP  when set, every mapping of a file taking part fails with
 *                       ENODEV, as on a file system that cannot map files; these
 *                       calls are not numbered.
 *   FAULT_SHIM_TRUNCATE_AT  number (from 1) of the call before which a file is cut
 *                       short; that call itself then goes ahead.
 *   FAULT_SHIM_TRUNCATE "<length> <path>": the file cut, and its new length.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define TRACKED_FDS 4096

static pthread_once_t setup_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static const char* root;
static size_t root_length;
static unsigned long fail_at;
static int fail_errno = EIO;
static int trace_fd = -1;
static int no_mmap;
static unsigned long truncate_at;
static off_t truncate_length;
static const char* truncate_path;
static unsigned long calls;
/* The path each descriptor opened under the root was opened with; null for others. */
static char* fd_paths[TRACKED_FDS];

/* The C library's own functions, found past this library. */
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_preadv)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_write)(int, const void*, size_t);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_close)(int);

/* Sets `*slot` to the next definition of `name`. ISO C has no cast from an object
 * pointer to a function pointer, so the address is copied as bytes. */
static void resolve(void* slot, const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    fputs("fault_shim: a C library function is missing\n", stderr);
    abort();
  }
  memcpy(slot, &symbol, sizeof symbol);
}

static void setup(void) {
  resolve(&real_open, "open");
  resolve(&real_openat, "openat");
  resolve(&real_pread, "pread");
  resolve(&real_preadv, "preadv");
  resolve(&real_pwrite, "pwrite");
  resolve(&real_write, "write");
  resolve(&real_lseek, "lseek");
  resolve(&real_mkdir, "mkdir");
  resolve(&real_close, "close");

  root = getenv("FAULT_SHIM_ROOT");
  root_length = root != NULL ? strlen(root) : 0;
  const char* at = getenv("FAULT_SHIM_FAIL_AT");
  if (at != NULL) fail_at = strtoul(at, NULL, 10);
  const char* code = getenv("FAULT_SHIM_ERRNO");
  if (code != NULL) fail_errno = (int)strtol(code, NULL, 10);
  no_mmap = getenv("FAULT_SHIM_NO_MMAP") != NULL;
  const char* cut_at = getenv("FAULT_SHIM_TRUNCATE_AT");
  if (cut_at != NULL) truncate_at = strtoul(cut_at, NULL, 10);
  const char* cut = getenv("FAULT_SHIM_TRUNCATE");
  if (cut != NULL) {
    char* path = NULL;
    truncate_length = (off_t)strtoll(cut, &path, 10);
    if (path != NULL && *path == ' ') truncate_path = path + 1;
  }
  const char* trace = getenv("FAULT_SHIM_TRACE");
  if (trace != NULL) {
    trace_fd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

static void ensure_setup(void) {
  pthread_once(&setup_once, setup);
}

static int under_root(const char* path) {
  return root_length > 0 && path != NULL && strncmp(path, root, root_length) == 0;
}

static const char* path_of_fd(int fd) {
  return fd > STDERR_FILENO && fd < TRACKED_FDS ? fd_paths[fd] : NULL;
}

/* Numbers one call that takes part → 1 when it is the one to fail. */
static int take_part(const char* call, const char* path) {
  pthread_mutex_lock(&lock);
  const unsigned long number = ++calls;
  if (trace_fd >= 0) {
    char line[4200];
    const int length = snprintf(line, sizeof line, "%lu %s %s\n", number, call, path);
    if (length > 0) {
      (void)!real_write(trace_fd, line,
                        (size_t)length < sizeof line ? (size_t)length : sizeof line);
    }
  }
  if (number == truncate_at && truncate_path != NULL)
    (void)!truncate(truncate_path, truncate_length);
  pthread_mutex_unlock(&lock);
  return number == fail_at;
}

static void remember(int fd, const char* path) {
  if (fd <= STDERR_FILENO || fd >= TRACKED_FDS) return;
  char* copy = strdup(path);
  pthread_mutex_lock(&lock);
  free(fd_paths[fd]);
  fd_paths[fd] = copy;
  pthread_mutex_unlock(&lock);
}

static void forget(int fd) {
  if (fd <= STDERR_FILENO || fd >= TRACKED_FDS) return;
  pthread_mutex_lock(&lock);
  free(fd_paths[fd]);
  fd_paths[fd] = NULL;
  pthread_mutex_unlock(&lock);
}

/* The mode argument is there only when the flags may create a file. */
static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

static int shim_openat(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
  ensure_setup();
  const int counted = (dirfd == AT_FDCWD || path[0] == '/') && under_root(path);
  if (counted && take_part(call, path)) {
    errno = fail_errno;
    return -1;
  }
  const int fd = real_openat(dirfd, path, flags, mode);
  if (fd >= 0) {
    if (counted) {
      remember(fd, path);
    } else {
      forget(fd);
    }
  }
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return shim_openat("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return shim_openat("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return shim_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return shim_openat("openat", dirfd, path, flags, mode);
}

/* → 1 when a call on `fd` is the one to fail; errno is then set. */
static int fails_on_fd(const char* call, int fd) {
  ensure_setup();
  pthread_mutex_lock(&lock);
  const char* tracked = path_of_fd(fd);
  char path[4096];
  if (tracked != NULL) snprintf(path, sizeof path, "%s", tracked);
  pthread_mutex_unlock(&lock);
  if (tracked == NULL || !take_part(call, path)) return 0;
  errno = fail_errno;
  return 1;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (fails_on_fd("pread", fd)) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  if (fails_on_fd("pread", fd)) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t preadv(int fd, const struct iovec* pieces, int count, off_t offset) {
  if (fails_on_fd("preadv", fd)) return -1;
  return real_preadv(fd, pieces, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* pieces, int count, off_t offset) {
  if (fails_on_fd("preadv", fd)) return -1;
  return real_preadv(fd, pieces, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (fails_on_fd("pwrite", fd)) return -1;
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  if (fails_on_fd("pwrite", fd)) return -1;
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (fails_on_fd("write", fd)) return -1;
  return real_write(fd, buffer, count);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (fails_on_fd("lseek", fd)) return -1;
  return real_lseek(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) {
  if (fails_on_fd("lseek", fd)) return -1;
  return real_lseek(fd, offset, whence);
}

/* Made by a direct system call, so that mappings made while the C library or an
 * allocator is still starting up (fd -1, before `setup` can run) need nothing
 * resolved. */
static void* real_mmap(void* address, size_t length, int protection, int flags, int fd,
                       off_t offset) {
  return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

static void* shim_mmap(void* address, size_t length, int protection, int flags, int fd,
                       off_t offset) {
  if (fd < 0) return real_mmap(address, length, protection, flags, fd, offset);
  ensure_setup();
  if (no_mmap) {
    pthread_mutex_lock(&lock);
    const int tracked = path_of_fd(fd) != NULL;
    pthread_mutex_unlock(&lock);
    if (tracked) {
      errno = ENODEV;
      return MAP_FAILED;
    }
  }
  if (fails_on_fd("mmap", fd)) return MAP_FAILED;
  return real_mmap(address, length, protection, flags, fd, offset);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return shim_mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return shim_mmap(address, length, protection, flags, fd, offset);
}

int mkdir(const char* path, mode_t mode) {
  ensure_setup();
  if (under_root(path) && take_part("mkdir", path)) {
    errno = fail_errno;
    return -1;
  }
  return real_mkdir(path, mode);
}

/* Not a fault point: only keeps the descriptor table true when a number is reused. */
int close(int fd) {
  ensure_setup();
  forget(fd);
  return real_close(fd);
}
