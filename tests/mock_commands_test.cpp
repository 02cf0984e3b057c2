// The page tests' stand-in for the program (tests/e2e/mock-bridge.js) answers exactly
// the program's commands: the list it is given, tests/e2e/fixtures/commands.txt, is
// the command table's. A command added, renamed or removed here fails this test until
// the list (and with it the mock, which reports what it cannot answer) follows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"

namespace {

TEST(MockCommands, TheMocksListIsTheProgramsCommandTable) {
    std::ifstream file(std::string(MODELOOM_SOURCE_DIR) + "/tests/e2e/fixtures/commands.txt");
    ASSERT_TRUE(file) << "tests/e2e/fixtures/commands.txt is missing";
    std::vector<std::string> listed;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) listed.push_back(line);
    }
    EXPECT_EQ(listed, ml::build_command_table().names())
        << "write the list anew with: build/ci/modeloomctl commands > tests/e2e/fixtures/commands.txt";
}

}  // namespace
