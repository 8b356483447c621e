/*
 * Each math record is read field by field through a named Reader record, and written back as its
 * floats in the same order. Plane and Sphere are a Vector3 followed by one float, and Frame is a
 * Vector3 followed by a Quaternion, so each writer reuses the smaller writers just as each reader
 * nests the smaller readers.
 */
#include "common/math_records.hpp"

namespace common {

Vector3 read_vector3(Reader& in) {
  auto r = in.record("Vector3");
  return {.x = r.f32("x"), .y = r.f32("y"), .z = r.f32("z")};
}

Quaternion read_quaternion(Reader& in) {
  auto r = in.record("Quaternion");
  return {.w = r.f32("w"), .x = r.f32("x"), .y = r.f32("y"), .z = r.f32("z")};
}

Plane read_plane(Reader& in) {
  auto r = in.record("Plane");
  return {.normal = r.field("normal", read_vector3), .d = r.f32("d")};
}

Sphere read_sphere(Reader& in) {
  auto r = in.record("Sphere");
  return {.center = r.field("center", read_vector3), .radius = r.f32("radius")};
}

Frame read_frame(Reader& in) {
  auto r = in.record("Frame");
  return {.origin = r.field("origin", read_vector3),
          .orientation = r.field("orientation", read_quaternion)};
}

// The write order must match the field order of the matching reader, or a read after a write would
// swap components.
void write_vector3(Writer& out, const Vector3& v) {
  out.f32(v.x);
  out.f32(v.y);
  out.f32(v.z);
}

void write_quaternion(Writer& out, const Quaternion& q) {
  out.f32(q.w);
  out.f32(q.x);
  out.f32(q.y);
  out.f32(q.z);
}

void write_plane(Writer& out, const Plane& p) {
  write_vector3(out, p.normal);
  out.f32(p.d);
}

void write_sphere(Writer& out, const Sphere& s) {
  write_vector3(out, s.center);
  out.f32(s.radius);
}

void write_frame(Writer& out, const Frame& f) {
  write_vector3(out, f.origin);
  write_quaternion(out, f.orientation);
}

}  // namespace common
