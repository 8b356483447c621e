/*
 * Asserts at compile time that each math type has no padding.
 */
#include "common/math.hpp"

namespace common {

static_assert(sizeof(Vector3) == 12 && sizeof(Quaternion) == 16 && sizeof(Plane) == 16 &&
              sizeof(Sphere) == 16);

}  // namespace common
