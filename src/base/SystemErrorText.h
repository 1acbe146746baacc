#pragma once
// System and socket errors in the programs' language. The C library's own texts are English in
// the C locale the programs run in, and they reach people through the reasons the programs print
// (a connection that failed, a port that could not be opened): each of the errors a person meets
// there has its words here, any other its number.

#include <string>
#include <system_error>

namespace vx {

/// An errno value in words.
std::string systemErrorText(int errnum);

/// An error of the system, or of the socket layer (the name resolver, the end of a stream).
std::string systemErrorText(const std::error_code& error);

} // namespace vx
