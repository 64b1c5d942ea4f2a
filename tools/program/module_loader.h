// The parts of the program that need a heavy library (cairo, libsndfile, EDFlib, libhdf5, the web
// server) live in modules of their own (modules/), which the program loads only when a
// subcommand or format needs one: every other run starts with the library and the C++ runtime
// alone. Options, --help, names and recognition by first bytes stay in the program; only the
// work crosses, through the entry points that modules/entries.h declares. The modules are built
// with the program, by the same compiler, so C++ types cross as they are.
#pragma once

#include <memory>
#include <string>

namespace chanlog::cli {

// The directory of the modules: where they lie relative to the running program, as the build
// placed them and as they are installed; never the environment or the working directory.
std::string module_directory();

class loaded_module {
 public:
  // Loads `name` ("chanlog-edf") from module_directory(). Throws chanlog::error (a system
  // failure) naming the module and the loader's reason.
  explicit loaded_module(const std::string& name);

  // The entry point `symbol`, of type F.
  template <class F>
  F* entry(const char* symbol) const {
    return reinterpret_cast<F*>(address_of(symbol));
  }

 private:
  void* address_of(const char* symbol) const;

  struct closer {
    void operator()(void* handle) const;
  };
  std::string name_;
  std::unique_ptr<void, closer> handle_;
};

// Calls the entry point POINT (declared in modules/entries.h) of module NAME with the arguments
// that follow, checked against its declaration.
#define CHANLOG_MODULE_CALL(name, point, ...) \
  (::chanlog::cli::loaded_module(name).entry<decltype(point)>(#point)(__VA_ARGS__))

}  // namespace chanlog::cli
