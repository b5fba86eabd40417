/*
 * Opens the shared libcurl at run time, fills a table of function pointers from it and initialises
 * it with its own set of allocation callbacks. The first call of curl_library runs load, which
 * returns a complete table or throws; later calls get the same table.
 */
#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/wiping_heap.hpp"

namespace pelorix {
namespace {

template <class F>
void bind(void* lib, F& slot, const char* name) {
  void* sym = dlsym(lib, name);
  if (!sym) throw std::runtime_error(std::string("libcurl 缺少 ") + name);
  // F is deduced from the slot, so the signature comes from the table's declaration; nothing
  // compares it with the library's.
  slot = reinterpret_cast<F>(sym);
}

CurlLibrary load() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps
  // curl's symbols out of the lookups of libraries loaded later.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    throw std::runtime_error(std::string("无法加载 libcurl: ") + (err ? err : "未知错误"));
  }
  CurlLibrary c{};
  bind(lib, c.easy_init, "curl_easy_init");
  bind(lib, c.easy_cleanup, "curl_easy_cleanup");
  bind(lib, c.easy_setopt, "curl_easy_setopt");
  bind(lib, c.easy_getinfo, "curl_easy_getinfo");
  bind(lib, c.easy_pause, "curl_easy_pause");
  bind(lib, c.easy_strerror, "curl_easy_strerror");
  bind(lib, c.slist_append, "curl_slist_append");
  bind(lib, c.slist_free_all, "curl_slist_free_all");
  bind(lib, c.multi_init, "curl_multi_init");
  bind(lib, c.multi_add_handle, "curl_multi_add_handle");
  bind(lib, c.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib, c.multi_perform, "curl_multi_perform");
  bind(lib, c.multi_poll, "curl_multi_poll");
  bind(lib, c.multi_wakeup, "curl_multi_wakeup");
  bind(lib, c.multi_info_read, "curl_multi_info_read");
  bind(lib, c.share_init, "curl_share_init");
  bind(lib, c.share_setopt, "curl_share_setopt");
  bind(lib, c.share_cleanup, "curl_share_cleanup");
  // curl's buffers hold request heads with their Authorization lines: its
  // heap is the wiping one.
  CURLcode (*global_init_mem)(long, curl_malloc_callback, curl_free_callback, curl_realloc_callback,
                              curl_strdup_callback, curl_calloc_callback) = nullptr;
  bind(lib, global_init_mem, "curl_global_init_mem");
  // Runs before any other curl call, so every block curl later frees came from these same
  // callbacks.
  const CURLcode rc = global_init_mem(
      CURL_GLOBAL_DEFAULT, [](std::size_t n) { return std::malloc(n); }, [](void* p) { wiping_free(p); },
      [](void* p, std::size_t n) { return wiping_realloc(p, n); }, [](const char* s) { return ::strdup(s); },
      [](std::size_t n, std::size_t size) { return std::calloc(n, size); });
  if (rc != CURLE_OK) throw std::runtime_error("libcurl 初始化失败");
  return c;  // the library stays loaded for the life of the process
}

}  // namespace

const CurlLibrary& curl_library() {
  // A throw from load leaves the static uninitialised, so the next call tries again.
  static const CurlLibrary lib = load();
  return lib;
}

}  // namespace pelorix
