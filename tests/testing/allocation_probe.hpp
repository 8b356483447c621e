// Watches the sizes of heap allocations, so that a test can show that a hostile
// count in the input did not make a reader reserve room for it. The test binary's
// global operator new reports to the probe while one is alive.
#pragma once

#include <cstddef>

namespace testing_support {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest single request seen since construction, in bytes.
  std::size_t largest() const;
};

}  // namespace testing_support
