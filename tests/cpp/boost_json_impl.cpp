// Boost.JSON compiled in once for the tests that read their reference data
// with it: a reader independent of the library's own.
#include <boost/json/src.hpp>
