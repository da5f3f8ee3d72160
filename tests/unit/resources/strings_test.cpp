#include <gtest/gtest.h>

#include <cstring>

#include "resources/resource_ids.h"

// The texts that other modules compose messages from, with their blanks at the joins.
TEST(StringTable, ComposedTextsKeepTheirBlanks) {
    EXPECT_STREQ(kelm_string_text(IDS_ENV_CONFLICT_TEXT1), "Warning! Potential conflict with existing ");
    EXPECT_STREQ(kelm_string_text(IDS_ENV_CONFLICT_TEXT2), " environment variable.  Do you wish to continue?");
    EXPECT_STREQ(kelm_string_text(537), "could not be located or had no read access.  Please enter path again.");
}

TEST(StringTable, UnknownNumberHasNoText) {
    EXPECT_EQ(kelm_string_text(502), nullptr);
    EXPECT_EQ(kelm_string_text(0), nullptr);
}

TEST(StringTable, EveryTextFitsTheLoadBuffer) {
    for (int n = 500; n < 600; ++n) {
        if (const char* t = kelm_string_text(n)) {
            EXPECT_LT(std::strlen(t), 256u) << n;
        }
    }
}
