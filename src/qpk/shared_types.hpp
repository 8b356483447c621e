// The byte buffers, cursor and error values of the archive API, named in
// namespace qpk so that a user of the library needs no other namespace.
#pragma once

#include "common/binary.hpp"
#include "common/error.hpp"

namespace qpk {

using common::BinError;
using common::Bytes;
using common::ByteSpan;
using common::DatError;
using common::IoError;
using common::Reader;
using common::Writer;

}  // namespace qpk
