/*
** What the installer says when the C++ runtime gives up (std::terminate):
** the same report as the runtime's own default handler, with the exception's
** type under its mangled name.  The runtime's handler demangles the name,
** and the demangler it carries is the largest needless part of a program
** whose runtime is linked in; this definition stands in its place, so that
** the installer does not carry it.  Linked into upvelta only.
*/
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#if defined(__GLIBCXX__)  // the runtime whose default handler this is
namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    std::fputs("terminate called recursively\n", stderr);
    std::abort();
  }
  terminating = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) {
    std::fputs("terminate called without an active exception\n", stderr);
    std::abort();
  }
  std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", type->name());
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  what():  %s\n", e.what());
  } catch (...) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
#endif
