// Test main: plain GoogleTest, with rank processes (see multirank.h) reporting quietly.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
