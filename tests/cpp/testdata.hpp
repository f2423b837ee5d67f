// Where the reference data of the data-driven tests lies: the folder the
// QUORVEL_TESTDATA_DIR build setting names (tests/data by default). The tests
// walk whatever case folders and vector files they find there.
#pragma once

#include <filesystem>

namespace quorvel::testing {

std::filesystem::path testdata_dir();

}  // namespace quorvel::testing
