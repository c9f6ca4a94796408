#include <gtest/gtest.h>
TEST(SyncServer, Placeholder) {}
