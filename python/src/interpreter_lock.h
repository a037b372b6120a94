// Work without the interpreter's lock, for every call of psdfilter._psdfilter.
#pragma once

#include <Python.h>

#include <exception>
#include <type_traits>

namespace psdpython {

// Runs work without the interpreter's lock and returns what it returns (an
// exception it throws is thrown again once the lock is back). The lock is
// given up and taken back by explicit calls in ordinary code, never by a
// destructor (py::gil_scoped_release's): in a daemon thread at the
// interpreter's exit, taking it back ends the thread (pthread_exit), an
// unwinding that a destructor, being noexcept, turns into std::terminate.
// work must not call into Python.
template <typename Work>
auto unlocked(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  PyThreadState* saved = PyEval_SaveThread();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
  } else {
    Result result{};
    try {
      result = work();
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    return result;
  }
}

}  // namespace psdpython
