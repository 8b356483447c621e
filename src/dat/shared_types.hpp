// The shared vocabulary that the DAT layer and its asset codecs use unqualified:
// byte buffers and cursors, errors, and the math records.
#pragma once

#include "common/binary.hpp"
#include "common/error.hpp"
#include "common/math_records.hpp"

namespace dat {

using common::BinError;
using common::Bytes;
using common::ByteSpan;
using common::DatError;
using common::IoError;
using common::Reader;
using common::Writer;

using common::Frame;
using common::Plane;
using common::Quaternion;
using common::read_frame;
using common::read_plane;
using common::read_quaternion;
using common::read_sphere;
using common::read_vector3;
using common::Sphere;
using common::Vector3;
using common::write_frame;
using common::write_plane;
using common::write_quaternion;
using common::write_sphere;
using common::write_vector3;

}  // namespace dat
