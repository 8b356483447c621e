// Readers and writers of the shared math records, and the Frame (a position plus
// an orientation). Every bit pattern survives a read followed by a write.
#pragma once

#include "common/binary.hpp"
#include "common/math.hpp"

namespace common {

struct Frame {
  Vector3 origin;
  Quaternion orientation;
  friend bool operator==(const Frame&, const Frame&) = default;
};

Vector3 read_vector3(Reader& in);
Quaternion read_quaternion(Reader& in);
Plane read_plane(Reader& in);
Sphere read_sphere(Reader& in);
Frame read_frame(Reader& in);

void write_vector3(Writer& out, const Vector3& v);
void write_quaternion(Writer& out, const Quaternion& q);
void write_plane(Writer& out, const Plane& p);
void write_sphere(Writer& out, const Sphere& s);
void write_frame(Writer& out, const Frame& f);

}  // namespace common
