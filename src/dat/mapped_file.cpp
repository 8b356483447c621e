#include "dat/mapped_file.hpp"

#include <sys/mman.h>

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dat {
namespace {

// The copy running on this thread: where a fault inside [begin, end) returns to.
struct Guard {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  sigjmp_buf resume;
};

thread_local Guard* active_guard = nullptr;
struct sigaction previous_action {};

// A fault inside the map of a running copy ends that copy; any other is handed to
// whatever handled SIGBUS before, or to the default action (the faulting
// instruction runs again and the process stops as it would have without us).
void on_bus_error(int signal, siginfo_t* info, void* context) {
  Guard* const guard = active_guard;
  const auto* const address = static_cast<const std::uint8_t*>(info->si_addr);
  if (guard != nullptr && address >= guard->begin && address < guard->end) {
    siglongjmp(guard->resume, 1);
  }
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
  }
}

// Installed once, by the first map, and kept for the life of the process.
bool install_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    // SA_NODEFER leaves the signal mask as it was, so that the jump out of the
    // handler needs no mask restored and each copy no system call.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_action) == 0;
  }();
  return installed;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(int fd, std::uint64_t length) {
  if (length == 0 || length > SIZE_MAX || !install_handler()) return nullptr;
  void* const data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  // Chains jump all over the file: reading ahead would only fetch pages that the
  // next read does not want.
  ::madvise(data, length, MADV_RANDOM);
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<const std::uint8_t*>(data), length));
}

MappedFile::~MappedFile() {
  ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

bool MappedFile::copy(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  Guard guard{.begin = data_, .end = data_ + size_, .resume = {}};
  Guard* const outer = active_guard;
  if (sigsetjmp(guard.resume, 0) != 0) {
    active_guard = outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return false;
  }
  // The fences keep the compiler from moving the copy out from under the guard.
  active_guard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(out.data(), data_ + offset, out.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active_guard = outer;
  return true;
}

void MappedFile::note_copied(std::uint64_t bytes) const {
  const std::uint64_t before = copied_.fetch_add(bytes, std::memory_order_relaxed);
  // The one copy that crosses a multiple of RELEASE_BYTES releases. A page released
  // under another thread's copy is simply read again from the page cache.
  static const std::uint64_t release = [] {
    const char* v = std::getenv("XX_RELEASE");
    return v ? std::strtoull(v, nullptr, 10) : RELEASE_BYTES;
  }();
  if (before / release != (before + bytes) / release) {
    ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
  }
}

}  // namespace dat
