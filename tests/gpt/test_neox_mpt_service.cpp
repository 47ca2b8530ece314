#include <gtest/gtest.h>
TEST(NeoxMptService, Placeholder) {}
