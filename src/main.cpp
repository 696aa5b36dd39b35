// The orvo command-line tool.
#include <ios>

#include "app/app.h"

int main(int argc, char** argv) { orvo::app::Main(argc, argv); }

// The tool writes through its own output layer and never uses the C++
// standard stream objects (std::cout, std::cerr, ...). The runtime would
// still construct them, and the classic locale with its facets, at every
// start, because the objects of the Protocol Buffers runtime include
// <iostream>: about a twentieth of the start of `orvo --version`. This
// executable's stream initialiser constructs nothing instead. The build
// checks that nothing in the tool refers to the stream objects
// (cmake/check_no_streams.cmake); string streams and locales still set
// themselves up when first used.
namespace std {
ios_base::Init::Init() {}
ios_base::Init::~Init() {}
}  // namespace std
