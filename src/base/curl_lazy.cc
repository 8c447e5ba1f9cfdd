// libcurl, loaded on first use. The program is not linked against libcurl: these
// definitions of the few libcurl functions the HTTP client calls open the library
// (and the two dozen libraries it needs) the first time one of them is called. A run
// that never fetches anything, such as every command of the client, then starts
// without mapping and relocating them, which is most of its start-up time and much
// of its resident memory on a small router.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/error.h"

namespace dorv::base {
namespace {

struct curlLib {
  void* handle = nullptr;
  std::string error;
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easyPerform)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  const char* (*urlStrerror)(CURLUcode);
};

template <class F>
bool bind(curlLib& l, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(l.handle, name));
  if (!fn && l.error.empty()) l.error = std::string("libcurl has no ") + name;
  return fn != nullptr;
}

const curlLib& lib() {
  static curlLib l;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"libcurl.so.4", "libcurl.so"}) {
      l.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (l.handle) break;
    }
    if (!l.handle) {
      const char* why = ::dlerror();
      l.error = std::string("libcurl could not be loaded: ") + (why ? why : "not found");
      return;
    }
    bool ok = bind(l, l.globalInit, "curl_global_init") & bind(l, l.easyInit, "curl_easy_init") &
              bind(l, l.easyCleanup, "curl_easy_cleanup") & bind(l, l.easySetopt, "curl_easy_setopt") &
              bind(l, l.easyGetinfo, "curl_easy_getinfo") & bind(l, l.easyPerform, "curl_easy_perform") &
              bind(l, l.easyStrerror, "curl_easy_strerror") & bind(l, l.free, "curl_free") &
              bind(l, l.slistAppend, "curl_slist_append") & bind(l, l.slistFreeAll, "curl_slist_free_all") &
              bind(l, l.url, "curl_url") & bind(l, l.urlCleanup, "curl_url_cleanup") &
              bind(l, l.urlSet, "curl_url_set") & bind(l, l.urlGet, "curl_url_get") &
              bind(l, l.urlStrerror, "curl_url_strerror");
    if (!ok) {
      ::dlclose(l.handle);
      l.handle = nullptr;
    }
  });
  return l;
}

}  // namespace

Error CurlLoadError() {
  const curlLib& l = lib();
  return l.handle ? Error() : Error::New(l.error);
}

}  // namespace dorv::base

using dorv::base::lib;

// The library's own entry points, forwarded. Without the library every call fails
// the way libcurl itself reports a failure.
extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().handle ? lib().globalInit(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() {
  return lib().handle ? lib().easyInit() : nullptr;
}
void curl_easy_cleanup(CURL* c) {
  if (c && lib().handle) lib().easyCleanup(c);
}
// The third argument's type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* c, CURLoption opt, ...) {
  if (!lib().handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT)
    rc = lib().easySetopt(c, opt, va_arg(ap, long));
  else if (opt < CURLOPTTYPE_FUNCTIONPOINT)
    rc = lib().easySetopt(c, opt, va_arg(ap, void*));
  else if (opt < CURLOPTTYPE_OFF_T)
    rc = lib().easySetopt(c, opt, va_arg(ap, void (*)()));
  else if (opt < CURLOPTTYPE_BLOB)
    rc = lib().easySetopt(c, opt, va_arg(ap, curl_off_t));
  else
    rc = lib().easySetopt(c, opt, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
// Every kind of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  if (!lib().handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = lib().easyGetinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
CURLcode curl_easy_perform(CURL* c) {
  return lib().handle ? lib().easyPerform(c) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode rc) {
  return lib().handle ? lib().easyStrerror(rc) : lib().error.c_str();
}
void curl_free(void* p) {
  if (p && lib().handle) lib().free(p);
}
curl_slist* curl_slist_append(curl_slist* l, const char* s) {
  return lib().handle ? lib().slistAppend(l, s) : nullptr;
}
void curl_slist_free_all(curl_slist* l) {
  if (l && lib().handle) lib().slistFreeAll(l);
}
CURLU* curl_url() {
  return lib().handle ? lib().url() : nullptr;
}
void curl_url_cleanup(CURLU* u) {
  if (u && lib().handle) lib().urlCleanup(u);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return lib().handle ? lib().urlSet(u, part, content, flags) : CURLUE_BAD_HANDLE;
}
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return lib().handle ? lib().urlGet(u, part, out, flags) : CURLUE_BAD_HANDLE;
}
const char* curl_url_strerror(CURLUcode rc) {
  return lib().handle ? lib().urlStrerror(rc) : lib().error.c_str();
}

}  // extern "C"
