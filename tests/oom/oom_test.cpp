#include <gtest/gtest.h>
TEST(Oom, Placeholder) {}
