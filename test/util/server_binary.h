#pragma once
// Tests only: which server program the end-to-end tests start.

#include <string>

namespace testutil {

// The server program to start: the one named in the environment variable SIPSERVER_BINARY
// (so that the tests of one build tree can run against the program of another, the optimised
// one for instance), else the one this build tree built.
std::string ServerBinary();

}  // namespace testutil
