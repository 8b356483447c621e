// Plain value types of the geometry and motion formats: a 3-vector, a rotation
// quaternion (scalar first), a plane and a sphere. No invariants, no arithmetic;
// equality compares bit patterns so that NaN payloads and -0 count as themselves.
#pragma once

#include <bit>
#include <cstdint>

namespace common {

// True when the two floats have the same bit pattern.
constexpr bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;
  friend constexpr bool operator==(const Vector3& a, const Vector3& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
  }
};

struct Quaternion {
  float w = 0;
  float x = 0;
  float y = 0;
  float z = 0;
  friend constexpr bool operator==(const Quaternion& a, const Quaternion& b) {
    return same_bits(a.w, b.w) && same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
  }
};

struct Plane {
  Vector3 normal;
  float d = 0;
  friend constexpr bool operator==(const Plane& a, const Plane& b) {
    return a.normal == b.normal && same_bits(a.d, b.d);
  }
};

struct Sphere {
  Vector3 center;
  float radius = 0;
  friend constexpr bool operator==(const Sphere& a, const Sphere& b) {
    return a.center == b.center && same_bits(a.radius, b.radius);
  }
};

}  // namespace common
