// The few calls the web client makes on the sockets of libcurl's
// connections, which libcurl opens and owns.
#pragma once

#include <cstdint>

namespace imgcollect::platform {

// A socket as libcurl names it: an int on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;

// Whether anything waits to be read on `socket`: bytes, the peer's end of
// the connection, or an error. Never waits.
bool SocketHasInput(Socket socket);

// Ends the connection of `socket` in both directions, after reading and
// dropping what waits on it (up to a bound), so that its owner finds it
// ended; the socket itself stays open for its owner to close. Never waits.
void ShutDownSocket(Socket socket);

// Closes `socket`; true when the system did.
bool CloseSocket(Socket socket);

}  // namespace imgcollect::platform
