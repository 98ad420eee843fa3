#include "src/main/single_instance.h"

#include <gtest/gtest.h>

namespace nimbel::shell {
namespace {

TEST(HiddenFlag, RecognisedInAnyPositionAndOnlyExactly) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    const Case cases[] = {
        {{}, false},
        {{"--hidden"}, true},
        {{"--hidden", "x"}, true},
        {{"a", "--hidden"}, true},
        {{"a", "--hidden", "b"}, true},
        {{"--Hidden"}, false},
        {{"-hidden"}, false},
        {{"---hidden"}, false},
        {{"--hidden=1"}, false},
        {{"--hidden "}, false},
        {{"hidden"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_hidden_flag(c.args), c.hidden) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace nimbel::shell
