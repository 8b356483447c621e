/*
 * Pins the serialised layout of MotionKinematics by writing hand-built assets and comparing their
 * hex. setup_defaults maps setup ids to table ids, and tables maps table ids to
 * MotionKinematicsTable values whose cycles hold an optional velocity and an optional second
 * vector. write emits both maps and each table's cycles in ascending unsigned key order, whatever
 * the order of insertion.
 */
#include "dat2qpk/motion_kinematics.hpp"

#include <gtest/gtest.h>

#include "testing/bytes.hpp"

namespace {

using testing_support::to_hex;

// A write error fails the test, but the bytes produced so far are still returned for comparison.
std::string written(const dat2qpk::MotionKinematics& k) {
  common::Writer out;
  EXPECT_TRUE(k.write(out).has_value());
  return to_hex(out.bytes());
}

TEST(MotionKinematics, EmptyAssetIsSixteenBytes) {
  EXPECT_EQ(written(dat2qpk::MotionKinematics()),
            "4B 54 4F 4D 01 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(MotionKinematics, OneDefaultAndOneTable) {
  dat2qpk::MotionKinematics k;
  k.setup_defaults[0x02000001] = 0x09000001;
  // The table is constructed from its table id and its default value.
  dat2qpk::MotionKinematicsTable table(0x09000001, 0x3D);
  table.cycles[7] = {.velocity = common::Vector3{30, 0, 0}, .second_vector = std::nullopt};
  k.tables.insert_or_assign(0x09000001, table);
  EXPECT_EQ(written(k),
            "4B 54 4F 4D 01 00 00 00 01 00 00 00 01 00 00 02 01 00 00 09 01 00 00 00 "
            "01 00 00 09 3D 00 00 00 01 00 00 00 07 00 00 00 01 00 00 F0 41 00 00 00 00 "
            "00 00 00 00");
}

// Keys of 0x80000000 and above sort after smaller ones, so the order is unsigned. A cycle with
// neither vector is still written, and the three cycles show each combination of present vectors.
TEST(MotionKinematics, KeysAscendUnsignedAndFlagsNameThePresentVectors) {
  dat2qpk::MotionKinematics k;
  k.setup_defaults[0x80000000] = 0x0900000A;
  k.setup_defaults[0x02000001] = 0x0900000B;
  dat2qpk::MotionKinematicsTable high(0x90000000, 1);
  dat2qpk::MotionKinematicsTable low(0x09000001, 2);
  low.cycles[0xFFFF0005] = {.velocity = std::nullopt, .second_vector = std::nullopt};
  low.cycles[0x00000003] = {.velocity = std::nullopt, .second_vector = common::Vector3{0, 0, -1}};
  low.cycles[0x80000007] = {.velocity = common::Vector3{1, 0, 0},
                            .second_vector = common::Vector3{0, 2, 0}};
  k.tables.insert_or_assign(high.table_id, high);
  k.tables.insert_or_assign(low.table_id, low);
  EXPECT_EQ(written(k),
            "4B 54 4F 4D 01 00 00 00 02 00 00 00 "
            "01 00 00 02 0B 00 00 09 00 00 00 80 0A 00 00 09 "
            "02 00 00 00 "
            "01 00 00 09 02 00 00 00 03 00 00 00 "
            "03 00 00 00 02 00 00 00 00 00 00 00 00 00 00 80 BF "
            "07 00 00 80 03 00 00 80 3F 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 40 00 00 00 00 "
            "05 00 FF FF 00 "
            "00 00 00 90 01 00 00 00 00 00 00 00");
}

}  // namespace
