// The folder is compiled into this one file only, so that the other tests'
// objects do not depend on where the checkout lies (and cache across clones).
#include "testdata.hpp"

namespace quorvel::testing {

std::filesystem::path testdata_dir() { return QUORVEL_TESTDATA; }

}  // namespace quorvel::testing
