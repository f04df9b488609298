#ifndef VHTTPTYPES_H
#define VHTTPTYPES_H

namespace vhttp {

// The socket kind of a server and of its connections.
enum TBackend {
    TcpBackend = 0,
    SslBackend = 1
};

// A numeric HTTP status code; handlers pass plain numbers.
typedef int TStatusCode;

} // namespace vhttp

#endif // VHTTPTYPES_H
