#include "common/mapped_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace common {
namespace {

// One registered mapping. The handler reads the slots while other threads may
// register or release theirs, so every field is atomic and a slot is live exactly
// while `end` is above `begin`.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

std::array<Slot, MappedFile::MAX_MAPPINGS> slots;
struct sigaction previous_action {};
std::uintptr_t page_size = 0;
std::once_flag install_once;
bool installed = false;

// Hands a fault that is not on a registered mapping to whoever handled SIGBUS
// before; with no handler before, the default action ends the process when the
// faulting access runs again.
void pass_on(int signal, siginfo_t* info, void* context) {
  if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
    if (previous_action.sa_sigaction != nullptr) {
      previous_action.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// Async-signal-safe: atomics and mmap only.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (address < begin || address >= end) continue;
    // Marked before the zeros appear, so that a reader who sees a zero page also
    // sees the mark when it checks.
    slot.faulted.store(true, std::memory_order_seq_cst);
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      return;
    }
    break;
  }
  pass_on(signal, info, context);
}

void install_handler() {
  page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  installed = ::sigaction(SIGBUS, &action, &previous_action) == 0;
}

}  // namespace

std::expected<MappedFile, IoError> MappedFile::map(int fd, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max() ||
      size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return std::unexpected(IoError::from_errno(EFBIG));
  }
  std::call_once(install_once, install_handler);
  if (!installed) return std::unexpected(IoError::from_errno(ENOTSUP));
  std::size_t slot = 0;
  for (; slot < MAX_MAPPINGS; ++slot) {
    bool expected = false;
    if (slots[slot].taken.compare_exchange_strong(expected, true)) break;
  }
  if (slot == MAX_MAPPINGS) return std::unexpected(IoError::from_errno(ENFILE));

  const auto length = static_cast<std::size_t>(size);
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int code = errno;
    slots[slot].taken.store(false);
    return std::unexpected(IoError::from_errno(code));
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  slots[slot].faulted.store(false);
  slots[slot].begin.store(begin, std::memory_order_release);
  slots[slot].end.store(begin + length, std::memory_order_release);
  return MappedFile(static_cast<const std::uint8_t*>(data), length, slot);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, MAX_MAPPINGS)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, MAX_MAPPINGS);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void MappedFile::release() {
  if (slot_ == MAX_MAPPINGS) return;
  // Out of the handler's sight before the addresses can be reused.
  slots[slot_].end.store(0, std::memory_order_release);
  slots[slot_].begin.store(0, std::memory_order_release);
  ::munmap(const_cast<std::uint8_t*>(data_), size_);
  slots[slot_].taken.store(false);
  slot_ = MAX_MAPPINGS;
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::faulted() const {
  // The reads made before the check are ordered before it: a zero page they met is
  // matched by the mark set ahead of it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return slot_ != MAX_MAPPINGS && slots[slot_].faulted.load(std::memory_order_seq_cst);
}

}  // namespace common
