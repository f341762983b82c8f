// One g++ 12 false positive that every coroutine-heavy file must silence.
//
// g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc behind a
// class operator new) into the coroutines that use it, and then mistakes the
// matching class operator delete (which frees with std::free) for a
// mismatch. The pair is Asio's own and matched. A file (or, between a push
// and a pop, a header's template) that builds such coroutines writes
// CORVANE_ALLOW_ASIO_FRAME_DELETE once, after its includes.
#pragma once

#define CORVANE_ALLOW_ASIO_FRAME_DELETE _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
