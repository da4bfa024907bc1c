// Test helper: a test suite with the fixture site running for its whole length.
#pragma once

#include <gtest/gtest.h>

#include "fixture_site.h"

namespace kestrane::test {

class SiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sharedSite = new FixtureSite(); }
    static void TearDownTestSuite() {
        delete sharedSite;
        sharedSite = nullptr;
    }
    static inline FixtureSite* sharedSite = nullptr;
    FixtureSite& site_ = *sharedSite;
};

}  // namespace kestrane::test
