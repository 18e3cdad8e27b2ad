// Standalone Asio with C++20 coroutines on both compilers we build with.
// Asio recognises clang's coroutine support only through libc++'s
// <experimental/coroutine>; with libstdc++ the standard <coroutine> serves.
#pragma once

#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#if __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif
#endif

#include <asio.hpp>
