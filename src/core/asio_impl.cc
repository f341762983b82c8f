// The one translation unit that compiles Asio's implementation; every other
// file sees only its declarations (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
