#include "program/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "chanlog/error.h"

#ifndef CHANLOG_MODULE_DIR
#error "CHANLOG_MODULE_DIR, the modules' directory relative to the program's, is set by the build"
#endif

namespace chanlog::cli {

std::string module_directory() {
  // The program's own file, however it was started (a link, a copy, a relative path).
  std::error_code failure;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure)
    throw error("Couldn't find the program's own file to load its modules.", error_kind::system,
                failure.value());
  // Normal, so that a message names the directory as it is installed ("lib/chanlog", not
  // "bin/../lib/chanlog").
  return (program.parent_path() / CHANLOG_MODULE_DIR).lexically_normal().string();
}

loaded_module::loaded_module(const std::string& name) : name_(name) {
  const std::string path = module_directory() + "/" + name + ".so";
  // RTLD_NODELETE: what the module made (an exception on its way up, its objects' tables) may
  // outlive this handle, so the module stays mapped until the program ends.
  handle_.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle_) {
    const char* reason = ::dlerror();
    throw error("Couldn't load the module " + name + ": " + (reason ? reason : "no reason given"),
                error_kind::system);
  }
}

void* loaded_module::address_of(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_.get(), symbol);
  if (!address) {
    const char* reason = ::dlerror();
    throw error(
        "The module " + name_ + " has no " + symbol + ": " + (reason ? reason : "no reason given"),
        error_kind::system);
  }
  return address;
}

void loaded_module::closer::operator()(void* handle) const {
  ::dlclose(handle);
}

}  // namespace chanlog::cli
